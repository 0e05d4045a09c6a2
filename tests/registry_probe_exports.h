// The exports of the registry's probe modules (registry_probe.h), as a test binds them from a
// module it loaded by path.
#pragma once

#include "host_loader.h"
#include "registry_probe.h"

struct CounterExports {
#define KIT_PROBE_POINTER(result, name, parameters, signature) result(DBLKIT_CALL* name) parameters = nullptr;
    REGISTRY_PROBE_EXPORTS(KIT_PROBE_POINTER)
#undef KIT_PROBE_POINTER
    bool bind(HostModule& module) {
#define KIT_PROBE_BIND(result, name, parameters, signature) \
    name = module.function<result(DBLKIT_CALL*) parameters>(#name);  \
    if (name == nullptr) return false;
        REGISTRY_PROBE_EXPORTS(KIT_PROBE_BIND)
#undef KIT_PROBE_BIND
        return true;
    }
};
