#pragma once

#include "proxy/resolver.hpp"

namespace tarn::app {

// What the router needs of a name resolver for its second matching pass: the same interface through
// which the outbound layer resolves. The runtime's DNS client implements it; tests use small in-memory
// resolvers.
using DomainResolver = proxy::Resolver;

}  // namespace tarn::app
