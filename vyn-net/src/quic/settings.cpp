/*
 * Supplies the QUIC transport settings as a value-initialised TransportSettings, with nothing
 * overridden.
 */
#include "vyn/net/quic/settings.hpp"

namespace vyn::net::quic {

TransportSettings quic_transport_settings() {
    return TransportSettings{};
}

}  // namespace vyn::net::quic
