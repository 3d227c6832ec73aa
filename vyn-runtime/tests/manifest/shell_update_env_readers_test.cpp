// The section readers of [shell] with its capabilities, sensory, drive and
// tunnel tables, [update] and [update.post], the [env.<VAR>] entries and
// [inject]: one table per reader of (snippet, road) -> record or exact error.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/section_cases.hpp"

namespace vyn::runtime::manifest {

namespace {

using namespace tests;

// ---- [shell] ----

Shell spawning(std::string spawn) {
    Shell s;
    s.spawn = std::move(spawn);
    return s;
}

template <class F>
Sections holding_shell(F&& change) {
    return with([&](Sections& s) {
        Shell sh = spawning("sh {id}");
        change(sh);
        s.shell = std::move(sh);
    });
}

Sections holding(Shell sh) {
    return with([&](Sections& s) { s.shell = std::move(sh); });
}

const std::string shell_head = "[shell]\nspawn = \"sh {id}\"\n";

TEST(ReadShell, Cases) {
    Shell full = spawning("sh {id} {link_token}");
    full.ephemeral = true;
    full.broadcast = Broadcast::SameNode;
    full.command_receipt = CommandReceipt::Stdin;
    full.pre_close = "bye";
    full.close_timeout_ms = 1500;
    full.persistent = true;
    full.wake_command = "wake {id}";
    full.can_shutdown = true;
    full.require_approval = ShellApproval::Always;
    full.max_instances_per_owner = 2;
    full.over_cap = OverCap::Approve;
    full.capabilities = {{"a", ShellCapability{}},
                         {"b", ShellCapability{{"x", "y"}, ShellApproval::Remembered, "cam"}}};
    full.sensory = Sensory{{"frame"}};
    full.drive = Drive{{"pan", "tilt"}};
    full.tunnel = Tunnel{true, "usbip-urb"};

    run({
        {"only spawn: every default", On::Both, shell_head, holding(spawning("sh {id}"))},
        {"every key, sub-tables and capabilities out of order", On::Both,
         "[shell]\nover_cap = \"approve\"\nmax_instances_per_owner = 2\nrequire_approval = \"always\"\n"
         "can_shutdown = true\nwake_command = \"wake {id}\"\npersistent = true\nclose_timeout_ms = 1500\n"
         "pre_close = \"bye\"\ncommand_receipt = \"stdin\"\nbroadcast = \"same-node\"\nephemeral = true\n"
         "spawn = \"sh {id} {link_token}\"\n"
         "[shell.tunnel]\nprotocol = \"usbip-urb\"\nenable = true\n"
         "[shell.capabilities.b]\nclass_key = \"cam\"\nrequire_approval = \"remembered\"\nargs = [\"x\", "
         "\"y\"]\n"
         "[shell.capabilities.a]\n"
         "[shell.drive]\ntypes = [\"pan\", \"tilt\"]\n[shell.sensory]\ntypes = [\"frame\"]\n",
         holding(full)},
        {"broadcast none is a value, not an absence", On::Both, shell_head + "broadcast = \"none\"\n",
         holding_shell([](Shell& s) { s.broadcast = Broadcast::None; })},
        {"a ceiling of nothing is not unlimited", On::Both, shell_head + "max_instances_per_owner = 0\n",
         holding_shell([](Shell& s) { s.max_instances_per_owner = 0; })},
        {"the widest ceiling", On::Both, shell_head + "max_instances_per_owner = 4294967295\n",
         holding_shell([](Shell& s) { s.max_instances_per_owner = 4294967295u; })},
        {"over_cap approve without a ceiling reads as written", On::Both,
         shell_head + "over_cap = \"approve\"\n",
         holding_shell([](Shell& s) { s.over_cap = OverCap::Approve; })},
        {"http receipt reads; launching refuses it later", On::Both,
         shell_head + "command_receipt = \"http\"\n",
         holding_shell([](Shell& s) { s.command_receipt = CommandReceipt::Http; })},
        {"the one-key-table form of an approval", On::Both,
         shell_head + "require_approval = { always = {} }\n",
         holding_shell([](Shell& s) { s.require_approval = ShellApproval::Always; })},
        {"a class key on an ungated capability reads; validation refuses it", On::Both,
         shell_head + "[shell.capabilities.attach]\nargs = [\"device\"]\nclass_key = \"usb\"\n",
         holding_shell([](Shell& s) {
             s.capabilities["attach"] = ShellCapability{{"device"}, ShellApproval::None, "usb"};
         })},
        {"capabilities keep byte order, not text order", On::Both,
         shell_head + "[shell.capabilities]\nzoom = {}\nZoom = []\nattach = [[\"d\"], \"always\"]\n",
         holding_shell([](Shell& s) {
             s.capabilities = {{"Zoom", ShellCapability{}},
                               {"attach", ShellCapability{{"d"}, ShellApproval::Always, {}}},
                               {"zoom", ShellCapability{}}};
         })},
        {"an empty capabilities table", On::Both, shell_head + "[shell.capabilities]\n",
         holding(spawning("sh {id}"))},
        {"undeclared keys in every table", On::Both,
         shell_head + "Spawn = \"x\"\nfuture = { a = [1] }\n[shell.sensory]\nkinds = 1\n[shell.drive]\n"
                      "Types = [\"x\"]\n[shell.tunnel]\nenabled = true\n[shell.capabilities.a]\nargz = 3\n",
         holding_shell([](Shell& s) { s.capabilities["a"] = ShellCapability{}; })},
        {"sensory and drive given empty arrays", On::Both,
         shell_head + "sensory = []\ndrive = []\ntunnel = []\n", holding(spawning("sh {id}"))},
        {"a harness may carry [shell]; validation refuses it", On::Both,
         "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_vyn_core_version = \"0\"\n" +
             shell_head,
         with([](Sections& s) {
             s.adapter = Adapter{"h", AdapterKind::Harness, "1", "0", {}, {}, {}, {}, {}};
             s.shell = spawning("sh {id}");
         })},

        {"no spawn, every other key given", On::Both,
         "[shell]\nephemeral = true\nover_cap = \"approve\"\n[shell.tunnel]\nenable = true\n",
         Fault{"missing field `spawn`", "shell"}},
        {"spawn in another case", On::Both, "[shell]\nSpawn = \"s\"\n",
         Fault{"missing field `spawn`", "shell"}},
        {"a wrong value before the missing spawn", On::Both, "[shell]\nephemeral = \"yes\"\n",
         Fault{"invalid type: string \"yes\", expected a boolean", "shell.ephemeral"}},
        {"a ceiling past u32", On::Both, shell_head + "max_instances_per_owner = 4294967296\n",
         Fault{"invalid value: integer `4294967296`, expected u32", "shell.max_instances_per_owner"}},
        {"a negative ceiling", On::Both, shell_head + "max_instances_per_owner = -1\n",
         Fault{"invalid value: integer `-1`, expected u32", "shell.max_instances_per_owner"}},
        {"a negative close timeout", On::Both, shell_head + "close_timeout_ms = -1\n",
         Fault{"invalid value: integer `-1`, expected u64", "shell.close_timeout_ms"}},
        {"a close timeout given text", On::Both, shell_head + "close_timeout_ms = \"5\"\n",
         Fault{"invalid type: string \"5\", expected u64", "shell.close_timeout_ms"}},
        {"broadcast with an underscore", On::Both, shell_head + "broadcast = \"same_node\"\n",
         Fault{"unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`",
               "shell.broadcast"}},
        {"the display form of a word is not a value", On::Both, shell_head + "over_cap = \"Reject\"\n",
         Fault{"unknown variant `Reject`, expected `reject` or `approve`", "shell.over_cap"}},
        {"a fault inside a capability", On::Both,
         shell_head + "[shell.capabilities.zoom]\nrequire_approval = \"sometimes\"\n",
         Fault{"unknown variant `sometimes`, expected one of `none`, `remembered`, `always`",
               "shell.capabilities.zoom.require_approval"}},
        {"capabilities given an array", On::Both, shell_head + "capabilities = []\n",
         Fault{"invalid type: sequence, expected a map", "shell.capabilities"}},
        {"a capability given a string", On::Both, shell_head + "capabilities = { zoom = \"z\" }\n",
         Fault{"invalid type: string \"z\", expected struct ShellCapability", "shell.capabilities.zoom"}},
        {"sensory given a bare list: element 0 is the whole list", On::Both,
         shell_head + "sensory = [\"a\"]\n",
         Fault{"invalid type: string \"a\", expected a sequence", "shell.sensory"}},
        {"a number among drive types", On::Both, shell_head + "[shell.drive]\ntypes = [\"pan\", 1]\n",
         Fault{"invalid type: integer `1`, expected a string", "shell.drive.types"}},
        {"tunnel enable given text", On::Both, shell_head + "[shell.tunnel]\nenable = \"true\"\n",
         Fault{"invalid type: string \"true\", expected a boolean", "shell.tunnel.enable"}},
        {"the section given a number", On::Both, "shell = 5\n",
         Fault{"invalid type: integer `5`, expected struct Shell", "shell"}},

        {"array form: empty", On::Both, "shell = []\n",
         Fault{"invalid length 0, expected struct Shell with 16 elements", "shell"}},
        {"array form: spawn only", On::Both, "shell = [\"sh {id}\"]\n", holding(spawning("sh {id}"))},
        {"array form: spawn and ephemeral", On::Both, "shell = [\"sh {id}\", true]\n",
         holding_shell([](Shell& s) { s.ephemeral = true; })},
        {"array form: every element", On::Both,
         "shell = [\"sh {id} {link_token}\", true, \"same-node\", \"stdin\", \"bye\", 1500, true, \"wake "
         "{id}\", "
         "true, \"always\", 2, \"approve\", { b = [[\"x\", \"y\"], \"remembered\", \"cam\"], a = [] }, "
         "[[\"frame\"]], { types = [\"pan\", \"tilt\"] }, [true, \"usbip-urb\"]]\n",
         holding(full)},
        {"array form: a surplus element, from text", On::Text,
         "shell = [\"s\", false, \"none\", \"relay\", \"p\", 1, false, \"w\", false, \"none\", 1, "
         "\"reject\", {}, "
         "[], [], [], \"more\"]\n",
         holding([] {
             Shell s = spawning("s");
             s.broadcast = Broadcast::None;
             s.command_receipt = CommandReceipt::Relay;
             s.pre_close = "p";
             s.close_timeout_ms = 1;
             s.wake_command = "w";
             s.max_instances_per_owner = 1;
             return s;
         }())},
        {"array form: a surplus element, from a tree", On::Tree,
         "shell = [\"s\", false, \"none\", \"relay\", \"p\", 1, false, \"w\", false, \"none\", 1, "
         "\"reject\", {}, "
         "[], [], [], \"more\"]\n",
         Fault{"invalid length 17, expected fewer elements in array", "shell"}},
    });
}

// ---- [shell.sensory] and [shell.tunnel] on their own ----

TEST(ReadSensory, Cases) {
    auto holding = [](Sensory v) { return with([&](Sections& s) { s.sensory = std::move(v); }); };
    run({
        {"an empty table", On::Both, "[sensory]\n", holding(Sensory{})},
        {"an empty array", On::Both, "sensory = []\n", holding(Sensory{})},
        {"types in the order written", On::Both, "[sensory]\ntypes = [\"frame\", \"audio\"]\nkinds = {}\n",
         holding(Sensory{{"frame", "audio"}})},
        {"array form: the whole list", On::Both, "sensory = [[\"frame\", \"audio\"]]\n",
         holding(Sensory{{"frame", "audio"}})},
        {"array form: a bare type", On::Both, "sensory = [\"frame\"]\n",
         Fault{"invalid type: string \"frame\", expected a sequence", "sensory"}},
        {"types given a string", On::Both, "[sensory]\ntypes = \"frame\"\n",
         Fault{"invalid type: string \"frame\", expected a sequence", "sensory.types"}},
        {"the section given a boolean", On::Both, "sensory = true\n",
         Fault{"invalid type: boolean `true`, expected struct Sensory", "sensory"}},
    });
}

TEST(ReadTunnel, Cases) {
    auto holding = [](Tunnel v) { return with([&](Sections& s) { s.tunnel = std::move(v); }); };
    run({
        {"an empty table: no tunnel", On::Both, "[tunnel]\n", holding(Tunnel{})},
        {"a label without enable reads; validation refuses it", On::Both,
         "[tunnel]\nprotocol = \"usbip-urb\"\n", holding(Tunnel{false, "usbip-urb"})},
        {"an empty label is not an absent one", On::Both, "[tunnel]\nenable = true\nprotocol = \"\"\n",
         holding(Tunnel{true, ""})},
        {"an undeclared key holding a table", On::Both, "[tunnel]\nenable = true\n[tunnel.future]\na = [1]\n",
         holding(Tunnel{true, {}})},
        {"array form: enable", On::Both, "tunnel = [true]\n", holding(Tunnel{true, {}})},
        {"array form: empty", On::Both, "tunnel = []\n", holding(Tunnel{})},
        {"array form: both", On::Both, "tunnel = [true, \"usbip-urb\"]\n",
         holding(Tunnel{true, "usbip-urb"})},
        {"enable given text", On::Both, "[tunnel]\nenable = \"true\"\n",
         Fault{"invalid type: string \"true\", expected a boolean", "tunnel.enable"}},
        {"protocol given a number", On::Both, "[tunnel]\nprotocol = 1\n",
         Fault{"invalid type: integer `1`, expected a string", "tunnel.protocol"}},
        {"the section given a string", On::Both, "tunnel = \"usb\"\n",
         Fault{"invalid type: string \"usb\", expected struct Tunnel", "tunnel"}},
    });
}

// ---- [update] and [update.post] ----

Update by(UpdateAvenue avenue) {
    Update u;
    u.avenue = avenue;
    return u;
}

Sections holding(Update u) {
    return with([&](Sections& s) { s.update = std::move(u); });
}

TEST(ReadUpdate, Cases) {
    Update full = by(UpdateAvenue::FilePull);
    full.command = "c";
    full.repo = "me/adapter";
    full.path_regex = "^a/";
    full.asset = "a.vyn";
    full.signing_key = "not checked here";
    full.self_verifies = true;
    full.uninstall = "u";
    full.message = "line one\nline two";
    full.post = UpdatePost{"p {adapter_dir}", true};
    full.transport = Transport::Https;

    Update gh = by(UpdateAvenue::GhRelease);
    gh.repo = "me/adapter";

    run({
        {"avenue only: every default", On::Both, "[update]\navenue = \"gh_release\"\n",
         holding(by(UpdateAvenue::GhRelease))},
        {"gh_release without a signing key reads", On::Both,
         "[update]\navenue = \"gh_release\"\nrepo = \"me/adapter\"\n", holding(gh)},
        {"every key, out of order", On::Both,
         "[update]\ntransport = \"https\"\nmessage = \"\"\"\nline one\nline two\"\"\"\nuninstall = \"u\"\n"
         "self_verifies = true\nsigning_key = \"not checked here\"\nasset = \"a.vyn\"\npath_regex = \"^a/\"\n"
         "repo = \"me/adapter\"\ncommand = \"c\"\navenue = \"file_pull\"\n"
         "[update.post]\nself_verifies = true\ncommand = \"p {adapter_dir}\"\n",
         holding(full)},
        {"transport with an avenue that does not use it", On::Both,
         "[update]\navenue = \"delegated\"\ntransport = \"gh\"\n", holding([] {
             Update u = by(UpdateAvenue::Delegated);
             u.transport = Transport::Gh;
             return u;
         }())},
        {"an empty post-step command reads; validation refuses it", On::Both,
         "[update]\navenue = \"delegated\"\n[update.post]\ncommand = \"\"\n", holding([] {
             Update u = by(UpdateAvenue::Delegated);
             u.post = UpdatePost{"", false};
             return u;
         }())},
        {"undeclared keys in both tables", On::Both,
         "[update]\navenue = \"delegated\"\nAvenue = 1\nfuture = [[1]]\n[update.post]\ncommand = \"p\"\n"
         "later = { a = 1 }\n",
         holding([] {
             Update u = by(UpdateAvenue::Delegated);
             u.post = UpdatePost{"p", false};
             return u;
         }())},
        {"post as an array of one text", On::Both, "[update]\navenue = \"delegated\"\npost = [\"p\"]\n",
         holding([] {
             Update u = by(UpdateAvenue::Delegated);
             u.post = UpdatePost{"p", false};
             return u;
         }())},

        {"no avenue, other keys given", On::Both, "[update]\nrepo = \"me/adapter\"\n",
         Fault{"missing field `avenue`", "update"}},
        {"avenue in another case", On::Both, "[update]\nAvenue = \"delegated\"\n",
         Fault{"missing field `avenue`", "update"}},
        {"a wrong value before the missing avenue", On::Both, "[update]\nrepo = 1\n",
         Fault{"invalid type: integer `1`, expected a string", "update.repo"}},
        {"an avenue with a hyphen", On::Both, "[update]\navenue = \"file-pull\"\n",
         Fault{"unknown variant `file-pull`, expected one of `delegated`, `file_pull`, `gh_release`",
               "update.avenue"}},
        {"a transport in capitals", On::Both, "[update]\navenue = \"gh_release\"\ntransport = \"GH\"\n",
         Fault{"unknown variant `GH`, expected one of `https`, `gh`, `auto`", "update.transport"}},
        {"self_verifies given text", On::Both, "[update]\navenue = \"delegated\"\nself_verifies = \"true\"\n",
         Fault{"invalid type: string \"true\", expected a boolean", "update.self_verifies"}},
        {"a post-step without its command", On::Both,
         "[update]\navenue = \"delegated\"\n[update.post]\nself_verifies = true\n",
         Fault{"missing field `command`", "update.post"}},
        {"post as an empty array", On::Both, "[update]\navenue = \"delegated\"\npost = []\n",
         Fault{"invalid length 0, expected struct UpdatePost with 2 elements", "update.post"}},
        {"post given a string", On::Both, "[update]\navenue = \"delegated\"\npost = \"p\"\n",
         Fault{"invalid type: string \"p\", expected struct UpdatePost", "update.post"}},
        {"the section given a boolean", On::Both, "update = true\n",
         Fault{"invalid type: boolean `true`, expected struct Update", "update"}},

        {"array form: empty", On::Both, "update = []\n",
         Fault{"invalid length 0, expected struct Update with 11 elements", "update"}},
        {"array form: avenue and command", On::Both, "update = [\"delegated\", \"pilot update\"]\n",
         holding([] {
             Update u = by(UpdateAvenue::Delegated);
             u.command = "pilot update";
             return u;
         }())},
        {"array form: every element", On::Both,
         "update = [\"file_pull\", \"c\", \"me/adapter\", \"^a/\", \"a.vyn\", \"not checked here\", true, "
         "\"u\", "
         "\"line one\\nline two\", [\"p {adapter_dir}\", true], \"https\"]\n",
         holding(full)},
        {"array form: a surplus element, from a tree", On::Tree,
         "update = [\"delegated\", \"c\", \"r\", \"p\", \"a\", \"k\", false, \"u\", \"m\", [\"p\"], "
         "\"auto\", 1]\n",
         Fault{"invalid length 12, expected fewer elements in array", "update"}},
    });
}

TEST(ReadUpdatePost, Cases) {
    auto holding = [](UpdatePost p) { return with([&](Sections& s) { s.post = std::move(p); }); };
    run({
        {"command only", On::Both, "[post]\ncommand = \"p\"\n", holding(UpdatePost{"p", false})},
        {"both keys and an undeclared one", On::Both,
         "post = { x = [1], self_verifies = true, command = \"p\" }\n", holding(UpdatePost{"p", true})},
        {"array form: both", On::Both, "post = [\"p\", true]\n", holding(UpdatePost{"p", true})},
        {"array form: a surplus element, from text", On::Text, "post = [\"p\", true, 3]\n",
         holding(UpdatePost{"p", true})},
        {"array form: a surplus element, from a tree", On::Tree, "post = [\"p\", true, 3]\n",
         Fault{"invalid length 3, expected fewer elements in array", "post"}},
        {"self_verifies alone", On::Both, "[post]\nself_verifies = false\n",
         Fault{"missing field `command`", "post"}},
        {"command given a list", On::Both, "[post]\ncommand = [\"p\"]\n",
         Fault{"invalid type: sequence, expected a string", "post.command"}},
    });
}

// ---- [env.<VAR>] ----

Sections holding_env(std::map<std::string, EnvVar, std::less<>> env) {
    return with([&](Sections& s) { s.env = std::move(env); });
}

EnvVar env_var(EnvDirection d, std::optional<std::string> value = {},
               std::optional<std::string> channel = {}) {
    return EnvVar{d, std::move(value), std::move(channel)};
}

TEST(ReadEnvVar, Cases) {
    run({
        {"direction read alone", On::Both, "[env.PILOT_LOG]\ndirection = \"read\"\n",
         holding_env({{"PILOT_LOG", env_var(EnvDirection::Read)}})},
        {"direction inject without a value reads; validation refuses it", On::Both,
         "[env.X]\ndirection = \"inject\"\n", holding_env({{"X", env_var(EnvDirection::Inject)}})},
        {"an empty value is a value", On::Both, "[env.X]\ndirection = \"inject\"\nvalue = \"\"\n",
         holding_env({{"X", env_var(EnvDirection::Inject, "")}})},
        {"every key, and entries in byte order", On::Both,
         "[env.b]\nchannel = \"pty\"\nvalue = \"{id}\"\ndirection = \"inject\"\n[env.B]\ndirection = "
         "\"read\"\n"
         "[env.a]\ndirection = { read = {} }\nfuture = { nested = { deeper = [1] } }\n",
         holding_env({{"B", env_var(EnvDirection::Read)},
                      {"a", env_var(EnvDirection::Read)},
                      {"b", env_var(EnvDirection::Inject, "{id}", "pty")}})},
        {"array form: direction and value", On::Both, "[env]\nX = [\"inject\", \"v\"]\n",
         holding_env({{"X", env_var(EnvDirection::Inject, "v")}})},
        {"array form: direction alone", On::Both, "[env]\nX = [\"read\"]\n",
         holding_env({{"X", env_var(EnvDirection::Read)}})},
        {"array form: every element", On::Both, "[env]\nX = [\"inject\", \"v\", \"c\"]\n",
         holding_env({{"X", env_var(EnvDirection::Inject, "v", "c")}})},

        {"value and channel without direction", On::Both, "[env.X]\nvalue = \"v\"\nchannel = \"c\"\n",
         Fault{"missing field `direction`", "env.X"}},
        {"direction in another case", On::Both, "[env.X]\nDirection = \"read\"\n",
         Fault{"missing field `direction`", "env.X"}},
        {"a direction word in capitals", On::Both, "[env.X]\ndirection = \"Inject\"\n",
         Fault{"unknown variant `Inject`, expected `inject` or `read`", "env.X.direction"}},
        {"a value given a number", On::Both, "[env.X]\ndirection = \"inject\"\nvalue = 1\n",
         Fault{"invalid type: integer `1`, expected a string", "env.X.value"}},
        {"an entry given a string", On::Both, "[env]\nX = \"inject\"\n",
         Fault{"invalid type: string \"inject\", expected struct EnvVar", "env.X"}},
        {"array form: empty", On::Both, "[env]\nX = []\n",
         Fault{"invalid length 0, expected struct EnvVar with 3 elements", "env.X"}},
        {"env given an array", On::Both, "env = [{ direction = \"read\" }]\n",
         Fault{"invalid type: sequence, expected a map", "env"}},
    });
}

// ---- [inject] ----

Sections holding(Inject i) {
    return with([&](Sections& s) { s.inject = std::move(i); });
}

TEST(ReadInject, Cases) {
    using M = InjectMethod;
    run({
        {"an empty table: two empty lists", On::Both, "[inject]\n", holding(Inject{})},
        {"an empty array", On::Both, "inject = []\n", holding(Inject{})},
        {"an empty list is an absent one", On::Both, "[inject]\nactivity = []\n", holding(Inject{})},
        {"order and repeats kept", On::Both, "[inject]\nactivity = [\"pty\", \"pty\", \"hook\"]\n",
         holding(Inject{{M::Pty, M::Pty, M::Hook}, {}})},
        {"every word, in both forms", On::Both,
         "[inject]\nidle = [\"http\", { relay = {} }]\nactivity = [\"hook\", \"pty\"]\nlater = { a = {} }\n",
         holding(Inject{{M::Hook, M::Pty}, {M::Http, M::Relay}})},
        {"array form: the activity list", On::Both, "inject = [[\"relay\"]]\n",
         holding(Inject{{M::Relay}, {}})},
        {"array form: both lists", On::Both, "inject = [[], [\"pty\"]]\n", holding(Inject{{}, {M::Pty}})},

        {"a single word for a list", On::Both, "[inject]\nactivity = \"pty\"\n",
         Fault{"invalid type: string \"pty\", expected a sequence", "inject.activity"}},
        {"an unknown word second in the list", On::Both, "[inject]\nidle = [\"pty\", \"ssh\"]\n",
         Fault{"unknown variant `ssh`, expected one of `pty`, `hook`, `relay`, `http`", "inject.idle"}},
        {"a word in capitals", On::Both, "[inject]\nactivity = [\"Hook\"]\n",
         Fault{"unknown variant `Hook`, expected one of `pty`, `hook`, `relay`, `http`", "inject.activity"}},
        {"the section given a number", On::Both, "inject = 1\n",
         Fault{"invalid type: integer `1`, expected struct Inject", "inject"}},
    });
}

}  // namespace

}  // namespace vyn::runtime::manifest
