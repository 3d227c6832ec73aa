/*
 * Builds PowerShell scripts that check, remove and create the two reserved Windows Firewall rules,
 * and runs them through powershell.exe. A finished script is a header that sets names and
 * preferences, a prelude of functions and one body; the bodies use what the first two define, so a
 * body cannot run alone. netsecurity_script joins the three parts, and the result travels as a
 * single Base64 argument. Removal goes through the prelude's ownership check, so a rule that
 * merely shares a reserved name stops the script instead of being deleted.
 */
#include "vyn/web/firewall/netsecurity_scripts.hpp"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vyn/proto/base64.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/web/firewall/firewall_runner.hpp"

namespace vyn::web {

namespace {

// One limit for whichever script run_netsecurity_script starts; a body that needs longer has to
// raise it for the others too.
constexpr std::chrono::seconds netsecurity_leg_limit{30};

// The six functions every body may call. Named-Rules touches only the two
// reserved names; Assert-Owned refuses a reserved name in another group or on
// another protocol; Remove-Owned checks every rule before it removes any, so
// one foreign rule stops the removal whole.
constexpr std::string_view netsecurity_prelude = R"ps(function Named-Rules($store) {
    @(Get-NetFirewallRule -PolicyStore $store -ErrorAction Stop | Where-Object { $ruleNames -ccontains $_.Name })
}
function Value($object, $name) {
    $property = $object.PSObject.Properties[$name]
    if ($null -eq $property) { throw "NetSecurity omitted required property $name" }
    $property.Value
}
# The adapted EnforcementStatus is a display spelling (the raw 1 reads back as
# "Enforced"), so codes are read from the unadapted CIM view.
function RawValue($object, $name, $expectedType = 'UInt16Array') {
    $property = $object.CimInstanceProperties[$name]
    if ($null -eq $property) { throw "ENFORCEMENT_REPRESENTATION_FAULT: NetSecurity omitted required CIM property $name" }
    if ([string]$property.CimType -ne $expectedType) {
        throw "ENFORCEMENT_REPRESENTATION_FAULT: CIM property $name has type $($property.CimType), expected $expectedType"
    }
    $property.Value
}
function One-Filter($items, $name, $ruleName) {
    $all = @($items)
    if ($all.Count -ne 1) { throw "Ambiguous or missing $name filter for $ruleName" }
    $all[0]
}
function Assert-Owned($rule) {
    $name = [string]$rule.Name
    if ([string]$rule.Group -cne $ruleGroup) {
        throw "The reserved name $name belongs to a different rule group; refusing modification"
    }
    $port = One-Filter ($rule | Get-NetFirewallPortFilter -ErrorAction Stop) 'port' $name
    $protocol = [string]$port.Protocol
    if ($protocol -cne 'TCP' -and $protocol -cne '6') {
        throw "The reserved name $name is not a TCP rule; refusing modification"
    }
}
function Remove-Owned {
    $owned = @(Named-Rules 'PersistentStore')
    foreach ($rule in $owned) { Assert-Owned $rule }
    foreach ($rule in $owned) { $rule | Remove-NetFirewallRule -ErrorAction Stop }
})ps";

// Remove-Owned works on the PersistentStore alone, so both stores are read again afterwards: a
// rule of the same name that comes from policy can still be in the ActiveStore. The names left
// over are made unique, so a rule found in both stores is reported once. On success the body
// itself prints nothing.
constexpr std::string_view cleanup_text = R"ps(Remove-Owned
$local = @(Named-Rules 'PersistentStore')
$active = @(Named-Rules 'ActiveStore')
if ($local.Count -ne 0 -or $active.Count -ne 0) {
    $remaining = @(@($local) + @($active) | ForEach-Object { [string]$_.Name } | Sort-Object -Unique)
    throw "Bootstrap rules remain in PersistentStore or ActiveStore: $($remaining -join ', ')"
}
)ps";

// Changes nothing and prints the JSON value true or false. Named-Rules matches by name alone, so a
// rule of another group under a reserved name also makes the answer false. The result is wrapped
// in @() again because PowerShell unrolls an array that a function returns.
constexpr std::string_view is_clean_text = R"ps($local = @(Named-Rules 'PersistentStore')
$active = @(Named-Rules 'ActiveStore')
($local.Count -eq 0 -and $active.Count -eq 0) | ConvertTo-Json -Compress
)ps";

// Only the ActiveStore is read: an effective rule whose source is 'Local'
// proves both enforcement and persistence, and the address census rides the
// same run, so the scope and the rules describe one network.
constexpr std::string_view verify_query_text = R"ps(function Is($object, $name, $expected) {
    $values = @(Value $object $name)
    $values.Count -eq 1 -and [string]$values[0] -ceq $expected
}
function Empty($object, $name) {
    $values = @(Value $object $name)
    $values.Count -eq 0 -or ($values.Count -eq 1 -and [string]::IsNullOrEmpty([string]$values[0]))
}
function Optional-Empty($object, $name) {
    if ($null -eq $object.PSObject.Properties[$name]) { return $true }
    Empty $object $name
}
function Describe($rule) {
    Assert-Owned $rule
    $name = [string]$rule.Name
    $port = One-Filter ($rule | Get-NetFirewallPortFilter -ErrorAction Stop) 'port' $name
    $app = One-Filter ($rule | Get-NetFirewallApplicationFilter -ErrorAction Stop) 'application' $name
    $address = One-Filter ($rule | Get-NetFirewallAddressFilter -ErrorAction Stop) 'address' $name
    $service = One-Filter ($rule | Get-NetFirewallServiceFilter -ErrorAction Stop) 'service' $name
    $interface = One-Filter ($rule | Get-NetFirewallInterfaceFilter -ErrorAction Stop) 'interface' $name
    $interfaceType = One-Filter ($rule | Get-NetFirewallInterfaceTypeFilter -ErrorAction Stop) 'interface type' $name
    $security = One-Filter ($rule | Get-NetFirewallSecurityFilter -ErrorAction Stop) 'security' $name
    $hygiene = (Is $rule 'Enabled' 'True') -and (Is $rule 'Direction' 'Inbound') -and (Is $rule 'Action' 'Allow') -and
        (Empty $rule 'Platform') -and (Empty $rule 'Owner') -and (Optional-Empty $rule 'RemoteDynamicKeywordAddresses') -and
        (Is $port 'RemotePort' 'Any') -and (Is $port 'DynamicTarget' 'Any') -and
        (Is $address 'LocalAddress' 'Any') -and (Optional-Empty $address 'RemoteDynamicKeywordAddresses') -and
        (Empty $app 'Package') -and (Optional-Empty $app 'PolicyAppId') -and
        (Is $service 'Service' 'Any') -and (Is $interface 'InterfaceAlias' 'Any') -and
        (Is $interfaceType 'InterfaceType' 'Any') -and
        (Is $security 'Authentication' 'NotRequired') -and (Is $security 'Encryption' 'NotRequired') -and
        (Is $security 'OverrideBlockRules' 'False') -and (Is $security 'LocalUser' 'Any') -and
        (Is $security 'RemoteUser' 'Any') -and (Is $security 'RemoteMachine' 'Any')
    $programs = @(Value $app 'Program')
    $program = if ($programs.Count -eq 1) { [string]$programs[0] } else { '' }
    # No coercion before the checks: it would turn $null and $false into 0 and
    # $true into 1, the success code [REQ-BOOTSTRAP-FIREWALL-ENFORCEMENT-CODES].
    $rawEnforcement = RawValue $rule 'EnforcementStatus'
    if ($null -eq $rawEnforcement) { throw "ENFORCEMENT_REPRESENTATION_FAULT: null EnforcementStatus for $name" }
    $enforcement = @(@($rawEnforcement) | ForEach-Object {
        if ($null -eq $_) { throw "ENFORCEMENT_REPRESENTATION_FAULT: null EnforcementStatus element for $name" }
        if ($_ -isnot [uint16]) {
            throw "ENFORCEMENT_REPRESENTATION_FAULT: EnforcementStatus element of type $($_.GetType().FullName) for $name, expected System.UInt16"
        }
        [int]$_
    })
    $rawPrimary = RawValue $rule 'PrimaryStatus' 'UInt16'
    if ($null -eq $rawPrimary -or $rawPrimary -isnot [uint16]) {
        throw "ENFORCEMENT_REPRESENTATION_FAULT: invalid raw PrimaryStatus for $name, expected System.UInt16"
    }
    [pscustomobject]@{
        name = $name
        sourceType = [string](Value $rule 'PolicyStoreSourceType')
        program = $program
        ports = @(@(Value $port 'LocalPort') | ForEach-Object { [string]$_ })
        profile = [string](Value $rule 'Profile')
        remotes = @(@(Value $address 'RemoteAddress') | ForEach-Object { [string]$_ })
        hygiene = [bool]$hygiene
        enforcement = $enforcement
        primaryStatus = [int]$rawPrimary
    }
}
$active = @(Named-Rules 'ActiveStore' | ForEach-Object { Describe $_ })
$addresses = @(Get-NetIPAddress -AddressFamily IPv4 -PolicyStore ActiveStore -ErrorAction Stop | ForEach-Object {
    [pscustomobject]@{
        address = [string](Value $_ 'IPAddress')
        prefixLength = [int](Value $_ 'PrefixLength')
        addressState = [string](Value $_ 'AddressState')
    }
})
[pscustomobject]@{ active = $active; addresses = $addresses } | ConvertTo-Json -Depth 6 -Compress
)ps";

// A name owned by policy is not ours to delete, and another local rule
// cannot repair it: refused before anything is removed.
constexpr std::string_view reconcile_write_head = R"ps($effective = @(Named-Rules 'ActiveStore')
foreach ($rule in $effective) {
    Assert-Owned $rule
    if ([string](Value $rule 'PolicyStoreSourceType') -cne 'Local') {
        throw "Bootstrap rule name is controlled by non-local policy: $([string](Value $rule 'Name'))"
    }
}
Remove-Owned
)ps";

}  // namespace

// The stop preference comes first, so that a failure in a later statement ends the script instead
// of letting it run on. Output is set to UTF-8 without a byte order mark, which would otherwise
// stand before the JSON the bodies print. The names land inside single-quoted literals and so must
// hold no single quote.
std::string netsecurity_header() {
    // This text is a format string: a literal brace added here would have to be doubled, unlike in
    // the raw prelude and bodies.
    return fmt::format(
        "$ErrorActionPreference = 'Stop'; $ProgressPreference = 'SilentlyContinue'; [Console]::OutputEncoding = "
        "[System.Text.UTF8Encoding]::new($false); Import-Module NetSecurity -ErrorAction Stop; $ruleNames = "
        "@('{}', '{}'); $ruleGroup = '{}';",
        bootstrap_rule_tailnet, bootstrap_rule_lan, bootstrap_rule_group);
}

// The prelude is appended and not formatted, since its braces would be read as replacement fields.
// It has to precede the body, because PowerShell defines a function when execution reaches it, and
// the newline after it keeps its closing brace apart from the body's first statement.
std::string netsecurity_script(std::string_view body) {
    std::string script = netsecurity_header();
    script += '\n';
    script += netsecurity_prelude;
    script += '\n';
    script += body;
    return script;
}

std::string cleanup_body() {
    return std::string(cleanup_text);
}

std::string is_clean_body() {
    return std::string(is_clean_text);
}

// Prints one JSON object with the effective rules and the IPv4 addresses. Describe folds the fixed
// settings into the single flag hygiene, while program, ports, profile, remotes and status codes
// are reported as found for the caller to judge. A rule with several programs reports an empty
// program. Missing properties throw, except those read through Optional-Empty, which count as
// empty.
std::string verify_query_body() {
    return std::string(verify_query_text);
}

// Checks the effective rules, removes the owned ones, then runs the write commands in the order
// given. With no commands the body just removes. The steps are not a transaction: if a command
// fails, the old rules are already gone.
std::string reconcile_write_body(std::string_view binder_b64, const std::vector<std::string>& write_commands) {
    std::string body(reconcile_write_head);
    // The value comes in as Base64 of UTF-8 text, whose alphabet has no quote, so a path with
    // quotes or non-ASCII letters cannot break the literal. It is set before the commands so that
    // they may use $binder.
    body += fmt::format("$binder = [System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('{}'))\n",
                        binder_b64);
    // Nothing is put between commands, so each must end with its own newline, as those of
    // admission_write_command do.
    for (const auto& command : write_commands)
        body += command;
    return body;
}

std::string admission_write_command(std::string_view name, std::string_view profile,
                                    const std::vector<std::string>& remotes, std::uint16_t port) {
    // The backtick continues a PowerShell line only as its last character, so not even a space may
    // follow it. $ruleGroup is left for the header to define.
    return fmt::format(
        "New-NetFirewallRule -PolicyStore PersistentStore -Name '{0}' -DisplayName '{0}' -Group $ruleGroup `\n"
        "    -Enabled True -Direction Inbound -Action Allow -Profile {1} -Protocol TCP -LocalPort {2} `\n"
        "    -RemotePort Any -LocalAddress Any -RemoteAddress {3} -Service Any `\n"
        "    -InterfaceAlias Any -InterfaceType Any -Authentication NotRequired -Encryption NotRequired `\n"
        "    -LocalUser Any -RemoteUser Any -RemoteMachine Any -OverrideBlockRules $false -DynamicTarget Any `\n"
        "    -EdgeTraversalPolicy Block -ErrorAction Stop | Out-Null\n",
        name, profile, port, fmt::join(remotes, ","));
}

// Turns UTF-8 into UTF-16 little-endian and then Base64, the form -EncodedCommand expects.
std::string encode_powershell_command(std::string_view script) {
    std::string units;
    // Two output bytes per input byte are enough: ASCII doubles, a four-byte character stays at
    // four, and a replaced byte becomes two.
    units.reserve(script.size() * 2);
    auto put = [&](std::uint16_t unit) {
        // Low byte first, whatever the byte order of the machine.
        units.push_back(static_cast<char>(unit & 0xFF));
        units.push_back(static_cast<char>(unit >> 8));
    };
    for (std::size_t i = 0; i < script.size();) {
        const auto c = proto::utf8_decode_at(script, i);
        // A byte that is no character stands as U+FFFD, as a decoder would read it.
        const char32_t ch = c.valid ? c.ch : U'\uFFFD';
        // A reported length of zero still advances by one byte; otherwise the loop would not end.
        i += c.len == 0 ? 1 : c.len;
        if (ch < 0x10000) {
            put(static_cast<std::uint16_t>(ch));
        } else {
            // Beyond 16 bits a character becomes a surrogate pair. U+1F600 gives v = 0xF600, so
            // the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            const char32_t v = ch - 0x10000;
            put(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            put(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return proto::b64_encode(units);
}

// -NoProfile keeps the user's profile script from changing the session or adding output, and
// -NonInteractive makes a prompt fail instead of waiting for input nobody can give.
std::vector<std::string> powershell_arguments(std::string_view script) {
    return {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encode_powershell_command(script)};
}

// Expects a complete script from netsecurity_script, not a bare body, and hands back the runner's
// output or error text unchanged.
std::expected<std::string, std::string> run_netsecurity_script(std::string_view leg, std::string_view script) {
    return run_firewall_leg(leg, "powershell.exe", powershell_arguments(script), netsecurity_leg_limit);
}

// The cleanup as one command line. Base64 has no spaces or quotes, so the script needs no quoting;
// the switches repeat those of powershell_arguments and should stay in step with them.
std::string bootstrap_cleanup_command() {
    return fmt::format("powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand {}",
                       encode_powershell_command(netsecurity_script(cleanup_body())));
}

}  // namespace vyn::web
