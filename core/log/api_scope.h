// The calling thread's scope: which export (or worker) is running and for which
// ID. Diagnostics stamp every event with it. Scopes nest: entering returns the
// previous pair, leaving restores it.
#pragma once

#include <cstdint>

namespace qvj {

struct ApiScopeState {
    const char* name = nullptr;  // static text; nullptr outside any scope
    uint32_t id = 0;
};

inline thread_local ApiScopeState tlsApiScope;

inline const ApiScopeState& currentApiScope() { return tlsApiScope; }

class ApiScope {
public:
    ApiScope(const char* name, uint32_t id) : previous_(tlsApiScope) { tlsApiScope = {name, id}; }
    ~ApiScope() { tlsApiScope = previous_; }
    ApiScope(const ApiScope&) = delete;
    ApiScope& operator=(const ApiScope&) = delete;

private:
    ApiScopeState previous_;
};

}  // namespace qvj
