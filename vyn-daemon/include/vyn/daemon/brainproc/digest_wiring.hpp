// The digest hub wired to this home: the builder reading the home's endpoint
// directories and adapters, the brain's starter that serves the digest
// socket, and the answer a peer's digest pull gets from it.
#pragma once

#include <filesystem>

#include "vyn/brain/body/brain_main.hpp"
#include "vyn/live/digest/digest_builder.hpp"
#include "vyn/net/xnode/digest_pull_client.hpp"

namespace vyn::daemon {

// Runs the adapter's extractor for one session (the live context's digest
// fill); its failure text is what the builder's skip line shows.
live::digest::DigestFill digest_fill_default();

brain::ServiceStarter digest_hub_starter(const std::filesystem::path& home);

net::xnode::DigestLinkAnswerFn digest_link_answer_for_home(const std::filesystem::path& home);

}  // namespace vyn::daemon
