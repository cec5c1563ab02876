// Which local address the broadcast socket binds to: the first adapter address that lies in
// the target's subnet.
#pragma once

#include <span>
#include <string_view>

#include "link/socket_backend.h"

namespace zq {

// The first address A with mask M (M not 0), adapter by adapter and address by address, for
// which target AND M equals A AND M; 0 (any local address) when none matches or the target is
// no IPv4 address.
Ipv4 findLocalAddress(std::string_view target, std::span<const AdapterAddress> adapters);
// The same over the machine's adapters.
Ipv4 findLocalAddress(std::string_view target);

}  // namespace zq
