/*
 * Loads the endpoint copies, the stub core and the caller modules from their fixture folders and
 * hands out references to them. Each getter goes through one cache, which runs the matching loader
 * on the first request for a key and returns the same object from then on. The loaders report
 * problems as GoogleTest failures in the test that asked first. The stub's records pass through
 * StubCore, whose reading methods take them out, so each look shows only the calls made since the
 * last.
 */
#include "endpoint_fixture.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "test_env.h"

namespace qvj::test {
namespace {

#if defined(_WIN32)
constexpr const char* kLibrarySuffix = ".dll";
#else
constexpr const char* kLibrarySuffix = ".so";
#endif

// The statics exist once for each T, so the endpoint and the stub core can both use the key
// "stub". The lock is held during the load, so a second thread waits for it, and the unique_ptr
// keeps references valid as the map grows.
template <typename T>
T& cached(const std::string& key, void (*load)(const std::string&, T&)) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<T>> loaded;
    std::lock_guard guard(lock);
    auto& slot = loaded[key];
    if (!slot) {
        slot = std::make_unique<T>();
        load(key, *slot);
    }
    return *slot;
}

template <typename Fn>
void bind(const platform::Module& module, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(module.symbol(name));
    // A fatal failure returns from this function only; the loader goes on to its next symbol.
    ASSERT_NE(slot, nullptr) << name;
}

void loadEndpoint(const std::string& folder, client::J2534Library& library) {
    std::string error;
    ASSERT_TRUE(library.load(libraryPath(folder, "QVJ2534Endpoint"), error))
        << folder << ": " << error;
}

void loadStub(const std::string& folder, StubCore& stub) {
    ASSERT_TRUE(platform::Module::load(libraryPath(folder, "QVJ2534"), stub.module)) << folder;
    bind(stub.module, "StubReset", stub.reset);
    bind(stub.module, "StubConfigure", stub.configure);
    bind(stub.module, "StubTakeCalls", stub.takeCalls);
}

void loadCaller(const std::string& variant, CallerModule& caller) {
    const auto folder = fixtureFolder("callers") / variant;
    std::filesystem::path file;
    // The module's file name varies with the variant, so it is taken from the listing. The last
    // entry wins, so the folder must hold just the module.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) file = entry.path();
    ASSERT_FALSE(file.empty()) << variant;
    ASSERT_TRUE(platform::Module::load(file.native(), caller.module)) << file;
    bind(caller.module, "CallerOpen", caller.open);
    bind(caller.module, "CallerIoctl", caller.ioctl);
}

}  // namespace

std::filesystem::path fixtureFolder(const std::string& name) {
    return binaryFolder() / ("endpoint-" + name);
}

platform::NativeString libraryPath(const std::string& folder, const char* fileStem) {
    return (fixtureFolder(folder) / (std::string(fileStem) + kLibrarySuffix)).native();
}

client::J2534Library& endpointIn(const std::string& folder) {
    return cached(folder, &loadEndpoint);
}

StubCore& stubCore() { return cached<StubCore>("stub", &loadStub); }

CallerModule& callerModule(const std::string& variant) { return cached(variant, &loadCaller); }

std::vector<StubCall> StubCore::calls() const {
    std::vector<StubCall> out(64);
    // At most 64 records are taken at a time; the vector is then cut to the number the stub
    // returned.
    out.resize(takeCalls(out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

StubCall StubCore::onlyCall(uint32_t ordinal) const {
    const std::vector<StubCall> all = calls();
    EXPECT_EQ(all.size(), 1u);
    // The size check above does not stop the test, and front() on an empty vector is undefined.
    if (all.empty()) return StubCall{};
    EXPECT_EQ(all.front().ordinal, ordinal);
    return all.front();
}

std::string lastErrorOf(const client::J2534Library& library) {
    char text[80] = {};
    if (library.PassThruGetLastError(text) != j2534::STATUS_NOERROR) return "<GetLastError failed>";
    // Bounded by the buffer, so a text without a terminator is not read past its 80 bytes.
    return std::string(text, strnlen(text, sizeof text));
}

}  // namespace qvj::test
