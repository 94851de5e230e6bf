/*
 * Checks which flow-control filters IsoTpEngine accepts and with which J2534 status it refuses the
 * others. A FilterDef holds mask, pattern and flow control; small builders make plain ones, which
 * table rows may then alter. apply turns a definition into PASSTHRU_MSG values and hands them to
 * the engine. The tests compare the status and then the sessions, since a refused filter must
 * leave none behind. Each table row gets a fresh engine; the last two tests keep one engine
 * because they check what builds up in it.
 */
#include <gtest/gtest.h>

#include <optional>

#include "isotp_test_util.h"

namespace qvj::isotp::test {
namespace {

using namespace j2534;

// flags goes to all three messages unless maskFlags or fcFlags replaces it for one of them. An
// empty fc means no flow control at all, not an empty message. The builders fill the fields by
// position, so a new field belongs at the end.
struct FilterDef {
    uint32_t flags = 0;
    Bytes mask;
    Bytes pattern;
    std::optional<Bytes> fc;
    std::optional<uint32_t> fcFlags;
    std::optional<uint32_t> maskFlags;
};

// Adds one filter and returns the engine's status. A definition without fc reaches the engine as a
// null pointer, which is how a listen-only filter is asked for.
uint32_t apply(IsoTpEngine& engine, uint32_t protocol, uint32_t filterId, const FilterDef& s) {
    const PASSTHRU_MSG mask = makeMsg(protocol, s.maskFlags.value_or(s.flags), s.mask);
    const PASSTHRU_MSG pat = makeMsg(protocol, s.flags, s.pattern);
    if (!s.fc) return engine.addFlowControlFilter(filterId, mask, pat, nullptr, 0);
    const PASSTHRU_MSG fc = makeMsg(protocol, s.fcFlags.value_or(s.flags), *s.fc);
    return engine.addFlowControlFilter(filterId, mask, pat, &fc, 0);
}

// Four bytes cover the identifier; the fifth covers the address byte of extended addressing.
const Bytes kMask4 = {0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kMask5 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
FilterDef std11(uint32_t rx, uint32_t tx) { return {0, kMask4, idBytes(rx), idBytes(tx), {}, {}}; }
// firstMask is the mask of the top identifier byte. 0xE3 clears the three priority bits (26 to 28)
// of a 29-bit identifier: 0x18 and 0x1C both give 0x00 under it, so they count as equal.
FilterDef std29(uint32_t rx, uint32_t tx, uint8_t firstMask = 0xFF) {
    return {CAN_29BIT_ID, {firstMask, 0xFF, 0xFF, 0xFF}, idBytes(rx), idBytes(tx), {}, {}};
}
// Extended addressing: one address byte follows each identifier, and ISO15765_ADDR_TYPE announces
// the fifth byte. The flag and the length must go together.
FilterDef ext11(uint32_t rx, uint8_t rxAddr, uint32_t tx, uint8_t txAddr) {
    return {ISO15765_ADDR_TYPE, kMask5, concat(idBytes(rx), {rxAddr}), concat(idBytes(tx), {txAddr}), {}, {}};
}

// filterId has a default, so only the row that tests the identifier 0 names it.
struct CheckCase {
    const char* name;
    uint32_t protocol;
    FilterDef filter;
    uint32_t expected;
    uint32_t filterId = 1;
};

TEST(EngineFilters, Checks) {
    // Takes the definition by value, so each row alters its own copy and no change reaches another
    // row.
    auto with = [](FilterDef s, auto change) {
        change(s);
        return s;
    };
    // Several rows come in pairs around a limit: 0x7FF passes and 0x800 does not, 0x1FFFFFFF
    // passes and 0x20000000 does not. Others show that the protocol decides: a missing flow
    // control is refused on ISO15765 and accepted on GM_ISO15765_FD, and FD_FRAME in the flow
    // control is accepted on ISO15765_FD_PS but refused on GM.
    const std::vector<CheckCase> cases = {
        {"plain 11-bit", ISO15765, std11(0x7E8, 0x7E0), STATUS_NOERROR},
        {"plain 29-bit", ISO15765, std29(0x18DAF110, 0x18DA10F1), STATUS_NOERROR},
        {"extended addressing", ISO15765_PS, ext11(0x7E8, 0xF1, 0x7E0, 0x10), STATUS_NOERROR},
        {"padding flag", ISO15765, with(std11(0x7E8, 0x7E0), [](auto& s) { s.flags = ISO15765_FRAME_PAD; }), STATUS_NOERROR},
        {"mask FF FF FF 00", ISO15765, with(std11(0x7E8, 0x7E0), [](auto& s) { s.mask = {0xFF, 0xFF, 0xFF, 0x00}; }), ERR_INVALID_MSG},
        {"mask of 3 bytes", ISO15765, with(std11(0x7E8, 0x7E0), [](auto& s) { s.mask = {0xFF, 0xFF, 0xFF}; }), ERR_INVALID_MSG},
        {"pattern of 5 without address type", ISO15765, with(std11(0x7E8, 0x7E0), [](auto& s) { s.pattern.push_back(1); }), ERR_INVALID_MSG},
        {"flow control of 5 without address type", ISO15765, with(std11(0x7E8, 0x7E0), [](auto& s) { s.fc->push_back(1); }), ERR_INVALID_MSG},
        {"address type with 4 bytes", ISO15765, with(std11(0x7E8, 0x7E0), [](auto& s) { s.flags = ISO15765_ADDR_TYPE; }), ERR_INVALID_MSG},
        {"extended mask byte not FF", ISO15765, with(ext11(0x7E8, 1, 0x7E0, 2), [](auto& s) { s.mask[4] = 0xF0; }), ERR_INVALID_MSG},
        {"mask flags differ", ISO15765, with(std11(0x7E8, 0x7E0), [](auto& s) { s.maskFlags = ISO15765_FRAME_PAD; }), ERR_INVALID_MSG},
        {"flow control 29-bit differs", ISO15765, with(std11(0x7E8, 0x7E0), [](auto& s) { s.fcFlags = CAN_29BIT_ID; }), ERR_INVALID_MSG},
        {"flow control flags differ on classic", ISO15765, with(std11(0x7E8, 0x7E0), [](auto& s) { s.fcFlags = ISO15765_FRAME_PAD; }), ERR_INVALID_MSG},
        {"pattern with an FD flag", ISO15765_FD_PS, with(std11(0x7E8, 0x7E0), [](auto& s) { s.flags = FD_FRAME; s.maskFlags = FD_FRAME; }), ERR_INVALID_MSG},
        {"FD flow control on FD_PS", ISO15765_FD_PS, with(std11(0x7E8, 0x7E0), [](auto& s) { s.fcFlags = FD_FRAME | FD_BRS | ISO15765_FRAME_PAD; }), STATUS_NOERROR},
        {"GM flags on FD_PS", ISO15765_FD_PS, with(std11(0x7E8, 0x7E0), [](auto& s) { s.fcFlags = GM_FD_FRAME; }), ERR_INVALID_MSG},
        {"GM flow control on GM", GM_ISO15765_FD, with(std11(0x7E8, 0x7E0), [](auto& s) { s.fcFlags = GM_FD_FRAME | GM_FD_BRS; }), STATUS_NOERROR},
        {"FD_PS flags on GM", GM_ISO15765_FD, with(std11(0x7E8, 0x7E0), [](auto& s) { s.fcFlags = FD_FRAME; }), ERR_INVALID_MSG},
        {"unknown flow control flag on FD_PS", ISO15765_FD_PS, with(std11(0x7E8, 0x7E0), [](auto& s) { s.fcFlags = 0x2; }), ERR_INVALID_MSG},
        {"11-bit pattern 0x7FF", ISO15765, std11(0x7FF, 0x7E0), STATUS_NOERROR},
        {"11-bit pattern 0x800", ISO15765, std11(0x800, 0x7E0), ERR_INVALID_MSG},
        {"11-bit flow control 0x800", ISO15765, std11(0x7E8, 0x800), ERR_INVALID_MSG},
        {"29-bit 0x1FFFFFFF", ISO15765, std29(0x1FFFFFFF, 0x18DA10F1), STATUS_NOERROR},
        {"29-bit 0x20000000", ISO15765, std29(0x20000000, 0x18DA10F1), ERR_INVALID_MSG},
        {"priority mask on 29-bit", ISO15765, std29(0x18DAF110, 0x18DA10F1, 0xE3), STATUS_NOERROR},
        {"priority mask on 11-bit", ISO15765, with(std11(0x7E8, 0x7E0), [](auto& s) { s.mask[0] = 0xE3; }), ERR_INVALID_MSG},
        {"other first mask byte on 29-bit", ISO15765, std29(0x18DAF110, 0x18DA10F1, 0xE0), ERR_INVALID_MSG},
        {"no flow control on ISO15765", ISO15765, with(std11(0x7E8, 0x7E0), [](auto& s) { s.fc.reset(); }), ERR_INVALID_MSG},
        {"no flow control on GM", GM_ISO15765_FD, with(std11(0x7E8, 0x7E0), [](auto& s) { s.fc.reset(); }), STATUS_NOERROR},
        {"filter ID 0", ISO15765, std11(0x7E8, 0x7E0), ERR_INVALID_MSG, 0},
    };
    for (const auto& c : cases) {
        // A new engine for each row, so the session count afterwards is exactly 1 or 0 and a
        // refused filter that left a session would show.
        IsoTpEngine engine(c.protocol);
        EXPECT_EQ(apply(engine, c.protocol, c.filterId, c.filter), c.expected) << c.name;
        EXPECT_EQ(engine.sessionCount(), c.expected == STATUS_NOERROR ? 1u : 0u) << c.name;
    }
}

// The filters in existing are added first and must all be accepted; only the status of added is
// under test.
struct UniqueCase {
    const char* name;
    std::vector<FilterDef> existing;
    FilterDef added;
    uint32_t expected;
};

TEST(EngineFilters, Uniqueness) {
    // The 0 is only a placeholder for the flow-control identifier; the next line removes the whole
    // message.
    FilterDef listenOnly = std11(0x7E8, 0);
    listenOnly.fc.reset();
    // A mask loosens only the pattern of its own filter. With 0xE3 on the old filter, a new flow
    // control 0x1CDAF110 clashes with the pattern 0x18DAF110, but a new pattern 0x1CDA10F1 does
    // not clash with the flow control 0x18DA10F1. With 0xE3 on the new filter that last pair does
    // clash. The identifier format and the extended address are part of the comparison.
    const std::vector<UniqueCase> cases = {
        {"same pattern", {std11(0x7E8, 0x7E0)}, std11(0x7E8, 0x7E1), ERR_NOT_UNIQUE},
        {"pattern equals a flow-control identifier", {std11(0x7E8, 0x7E0)}, std11(0x7E0, 0x7E9), ERR_NOT_UNIQUE},
        {"flow control equals a pattern", {std11(0x7E8, 0x7E0)}, std11(0x7E9, 0x7E8), ERR_NOT_UNIQUE},
        {"same flow control", {std11(0x7E8, 0x7E0)}, std11(0x7E9, 0x7E0), ERR_NOT_UNIQUE},
        {"distinct", {std11(0x7E8, 0x7E0)}, std11(0x7E9, 0x7E1), STATUS_NOERROR},
        {"same bytes, other identifier format", {std11(0x7E8, 0x7E0)}, std29(0x7E8, 0x7E0), STATUS_NOERROR},
        {"other extended address", {ext11(0x7E8, 0xF1, 0x7E0, 0x10)}, ext11(0x7E8, 0xF2, 0x7E0, 0x11), STATUS_NOERROR},
        {"same extended address", {ext11(0x7E8, 0xF1, 0x7E0, 0x10)}, ext11(0x7E8, 0xF1, 0x7E1, 0x11), ERR_NOT_UNIQUE},
        {"extended and normal addressing", {ext11(0x7E8, 0xF1, 0x7E0, 0x10)}, std11(0x7E8, 0x7E0), STATUS_NOERROR},
        {"priority-masked new filter", {std29(0x18DAF110, 0x18DA10F1)}, std29(0x1CDAF110, 0x1CDA10F1, 0xE3), ERR_NOT_UNIQUE},
        {"priority-masked existing filter", {std29(0x18DAF110, 0x18DA10F1, 0xE3)}, std29(0x1CDAF110, 0x1CDA10F1), ERR_NOT_UNIQUE},
        {"different priorities, no mask", {std29(0x18DAF110, 0x18DA10F1)}, std29(0x1CDAF110, 0x1CDA10F1), STATUS_NOERROR},
        {"new pattern against a masked flow control", {std29(0x18DAF110, 0x18DA10F1, 0xE3)}, std29(0x1CDA10F1, 0x18DAF111), STATUS_NOERROR},
        {"masked new pattern against a flow control", {std29(0x18DAF110, 0x18DA10F1)}, std29(0x1CDA10F1, 0x18DAF111, 0xE3), ERR_NOT_UNIQUE},
        {"flow control against a masked pattern", {std29(0x18DAF110, 0x18DA10F1, 0xE3)}, std29(0x18DAF111, 0x1CDAF110), ERR_NOT_UNIQUE},
        {"listen-only pattern as flow control", {listenOnly}, std11(0x7E9, 0x7E8), ERR_NOT_UNIQUE},
        {"listen-only and distinct", {listenOnly}, std11(0x7E9, 0x7E1), STATUS_NOERROR},
        {"same identifier both ways, then its flow control", {std11(0x7DF, 0x7DF)}, std11(0x7E8, 0x7DF), ERR_NOT_UNIQUE},
        {"checked against every session", {std11(0x7E8, 0x7E0), std11(0x7E9, 0x7E1), std11(0x7EA, 0x7E2)}, std11(0x7EB, 0x7E2), ERR_NOT_UNIQUE},
    };
    for (const auto& c : cases) {
        // Only the GM protocol accepts a filter without flow control, so the listen-only rows need
        // it. They are picked by name: renaming such a row, or adding one, means changing this
        // condition too.
        const uint32_t protocol = c.name == std::string("listen-only pattern as flow control") ||
                                          c.name == std::string("listen-only and distinct")
                                      ? GM_ISO15765_FD
                                      : ISO15765;
        IsoTpEngine engine(protocol);
        // Existing filters count up from 1 and the added one uses 100, so the filter numbers
        // cannot clash and ERR_NOT_UNIQUE can only come from the identifiers.
        uint32_t id = 1;
        for (const auto& e : c.existing) ASSERT_EQ(apply(engine, protocol, id++, e), STATUS_NOERROR) << c.name;
        EXPECT_EQ(apply(engine, protocol, 100, c.added), c.expected) << c.name;
        // Asks for session 100 itself, since the existing filters have sessions of their own.
        EXPECT_EQ(engine.hasSession(100), c.expected == STATUS_NOERROR) << c.name;
    }
}

TEST(EngineFilters, DuplicateFilterIdIsRefused) {
    IsoTpEngine engine(ISO15765);
    ASSERT_EQ(apply(engine, ISO15765, 5, std11(0x7E8, 0x7E0)), STATUS_NOERROR);
    // Both CAN identifiers are new here, so the repeated filter number 5 alone causes the refusal.
    EXPECT_EQ(apply(engine, ISO15765, 5, std11(0x7E9, 0x7E1)), ERR_NOT_UNIQUE);
}

TEST(EngineFilters, TenSessionsAtMost) {
    IsoTpEngine engine(ISO15765);
    // Filters 10 to 19 with patterns 0x700 to 0x709 and flow controls 0x600 to 0x609, all
    // distinct.
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(apply(engine, ISO15765, 10 + i, std11(0x700 + i, 0x600 + i)), STATUS_NOERROR);
    EXPECT_EQ(engine.sessionCount(), 10u);
    EXPECT_EQ(apply(engine, ISO15765, 50, std11(0x750, 0x650)), ERR_EXCEEDED_LIMIT);
    // The engine is still full, yet the repeated pattern 0x700 gives ERR_NOT_UNIQUE: that refusal
    // comes before the one for the limit.
    EXPECT_EQ(apply(engine, ISO15765, 51, std11(0x700, 0x651)), ERR_NOT_UNIQUE);
    engine.removeSession(13, 0);
    EXPECT_FALSE(engine.hasSession(13));
    // The same identifiers were refused as filter 50; being accepted now shows that the refusal
    // left nothing behind and that the removal freed a place.
    EXPECT_EQ(apply(engine, ISO15765, 52, std11(0x750, 0x650)), STATUS_NOERROR);
    engine.removeSession(999, 0);  // unknown: nothing
    EXPECT_EQ(engine.sessionCount(), 10u);
    engine.removeAllSessions(0);
    EXPECT_EQ(engine.sessionCount(), 0u);
}

}  // namespace
}  // namespace qvj::isotp::test
