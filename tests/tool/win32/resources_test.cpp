// The program's resources as Windows loads them: the dialog and the string
// table in English and Chinese, the icon and the manifest.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "resource.h"
#include "tool_process.h"

namespace qvj::test {
namespace {

// Windows language identifiers: 0x0409 for US English and 0x0804 for Simplified Chinese.
constexpr LANGID kEnglish = 1033;
constexpr LANGID kChinese = 2052;

// The program file loaded for its resources only.
class ProgramResources {
  public:
    ProgramResources() {
        // Mapped as data, so none of the program's code runs. The module is null when loading
        // fails, which is why each test checks module() first.
        module_ = LoadLibraryExW(toolProgram("no-qvapi").c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    }
    // A copy would free the same module twice.
    ProgramResources(const ProgramResources&) = delete;
    ProgramResources& operator=(const ProgramResources&) = delete;
    ~ProgramResources() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    HMODULE module() const { return module_; }

    // The raw bytes of a resource in exactly this language; empty when absent.
    std::vector<unsigned char> bytes(LPCWSTR type, LPCWSTR name, LANGID language) const {
        HRSRC found = FindResourceExW(module_, type, name, language);
        if (found == nullptr) return {};
        // The pointer leads into the mapped module and needs no release of its own; returning a
        // copy keeps the bytes valid after the module is freed.
        const auto* data =
            static_cast<const unsigned char*>(LockResource(LoadResource(module_, found)));
        return {data, data + SizeofResource(module_, found)};
    }

    // String tables are stored in blocks of 16, numbered from 1. ID 310 is in block 310 / 16 + 1 =
    // 20 at position 310 % 16 = 6, and the entries before it have to be walked because their
    // lengths differ.
    std::optional<std::u16string> string(int id, LANGID language) const {
        const auto block = bytes(RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), language);
        size_t at = 0;
        for (int i = 0;; ++i) {
            // Also ends the search at once when the language lacks the block, since bytes() is
            // then empty.
            if (at + 2 > block.size()) return std::nullopt;
            // The length counts UTF-16 units, not bytes, and is stored low byte first.
            const size_t length = block[at] | (block[at + 1] << 8);
            if (i == id % 16) {
                // An unused place in a block is kept as a length of 0, so an empty string cannot
                // be told from an absent one.
                if (length == 0) return std::nullopt;
                std::u16string text(length, u'\0');
                std::memcpy(text.data(), block.data() + at + 2, length * 2);
                return text;
            }
            // "Off" takes 2 + 3 * 2 = 8 bytes; there is no terminator to step over.
            at += 2 + length * 2;
        }
    }

  private:
    HMODULE module_ = nullptr;
};

// English first, Chinese second. An ID between 310 and 335 that is not listed here, such as 319,
// must be absent from the program as well, so a new string in that range needs an entry.
const std::map<int, std::pair<std::u16string, std::u16string>> kStrings = {
    {310, {u"Cannot load QVAPI.", u"无法加载 QVAPI。"}},
    {311, {u"Scan failed. Refresh.", u"扫描失败，请刷新。"}},
    {312, {u"No CAN device found.", u"未发现 CAN 设备。"}},
    {313, {u"Reconnect to apply.", u"重新连接后生效。"}},
    {314,
     {u"Selected channel unavailable. Check connection or use.",
      u"原通道不可用，请检查连接或占用。"}},
    {315, {u"Saved choice restored.", u"已恢复保存的选择。"}},
    {316, {u"Cannot save selection.", u"无法保存当前选择。"}},
    {317, {u"Off", u"关闭"}},
    {318, {u"120 \u03A9", u"120 \u03A9"}},
    {320, {u"Invalid termination setting.", u"终端电阻配置无效。"}},
    {321, {u"Invalid device selection.", u"设备选择无效。"}},
    {326, {u"Select a channel.", u"请选择通道。"}},
    {327, {u"Auto: no available CAN channel.", u"自动：尚无可用 CAN 通道。"}},
    {328, {u"Auto: select Manual for >1.", u"自动：多通道时请选择手动。"}},
    {329, {u"Auto: one CAN channel.", u"自动：一个可用 CAN 通道。"}},
    {330, {u"Auto (one physical CAN channel)", u"自动（唯一物理 CAN 通道）"}},
    {331, {u"Manual", u"手动"}},
    {332, {u"Default (75% / 80%)", u"默认（75% / 80%）"}},
    {333, {u"Custom for selected channel", u"自定义（仅所选通道）"}},
    {334, {u"Sampling points must be 1..100%.", u"采样点须为 1..100%。"}},
    {335, {u"Selected channel unavailable", u"已选通道不可用（未连接或被占用）"}},
};

TEST(ToolResources, StringTableInBothLanguages) {
    ProgramResources program;
    ASSERT_NE(program.module(), nullptr);
    // Walks the whole range instead of the map, so that strings nobody listed are noticed too.
    for (int id = 310; id <= 335; ++id) {
        SCOPED_TRACE(id);
        const auto it = kStrings.find(id);
        if (it == kStrings.end()) {
            EXPECT_EQ(program.string(id, kEnglish), std::nullopt);
            continue;
        }
        EXPECT_EQ(program.string(id, kEnglish), it->second.first);
        EXPECT_EQ(program.string(id, kChinese), it->second.second);
    }
}

// A dialog template (the extended form) read field by field.
struct Control {
    DWORD style;
    short x, y, cx, cy;
    DWORD id;
    // 0 when the template gives the class by name instead of by ordinal.
    WORD classAtom;
    std::u16string text;
};
// Holds the parts of the template that the test compares; parse() reads the other fields only to
// move past them.
struct Dialog {
    DWORD style;
    short cx, cy;
    std::u16string caption;
    WORD pointSize, weight;
    std::u16string font;
    std::vector<Control> controls;
};

// A cursor over the template bytes. Every read moves it forward, so the calls must follow the
// order of the format exactly. It keeps a reference, and the vector must outlive it.
class Reader {
  public:
    explicit Reader(const std::vector<unsigned char>& bytes) : b_(bytes) {}
    WORD word() {
        WORD v = 0;
        // Copied because the position need not be aligned for the type.
        std::memcpy(&v, at(2), 2);
        return v;
    }
    DWORD dword() {
        DWORD v = 0;
        std::memcpy(&v, at(4), 4);
        return v;
    }
    // Coordinates are signed 16-bit values.
    short coordinate() { return static_cast<short>(word()); }
    std::u16string text() {
        std::u16string s;
        // Stops after consuming the terminating zero, which leaves the cursor on the next field.
        for (WORD c = word(); c != 0; c = word()) s.push_back(static_cast<char16_t>(c));
        return s;
    }
    // A name or, after 0xFFFF, an ordinal.
    WORD nameOrOrdinal(std::u16string* name) {
        // Three cases: 0 means nothing is given, 0xFFFF announces an ordinal in the next word, and
        // anything else is already the first character of a name. In the last case the cursor goes
        // back 2 bytes so that text() reads the name whole.
        const WORD first = word();
        if (first == 0xFFFF) return word();
        if (first != 0) {
            pos_ -= 2;
            const std::u16string s = text();
            if (name != nullptr) *name = s;
        }
        return 0;
    }
    // Rounds up to a multiple of 4, counted from the start of the template: 30 becomes 32, and 32
    // stays.
    void align() { pos_ = (pos_ + 3) & ~size_t{3}; }
    void skip(size_t n) { at(n); }

  private:
    const unsigned char* at(size_t n) {
        // A template that is cut short or misread ends in an exception, which GoogleTest reports
        // as a failure, instead of a read past the buffer.
        if (pos_ + n > b_.size()) throw std::out_of_range("template ends early");
        const unsigned char* p = b_.data() + pos_;
        pos_ += n;
        return p;
    }
    const std::vector<unsigned char>& b_;
    size_t pos_ = 0;
};

Dialog parse(const std::vector<unsigned char>& bytes) {
    Reader r(bytes);
    Dialog d{};
    EXPECT_EQ(r.word(), 1);       // version
    EXPECT_EQ(r.word(), 0xFFFF);  // extended template
    r.dword();                    // help ID
    r.dword();                    // extended style
    d.style = r.dword();
    const WORD count = r.word();
    // The dialog's own position is not compared, but it has to be read to reach the size.
    r.coordinate(), r.coordinate();
    d.cx = r.coordinate();
    d.cy = r.coordinate();
    r.nameOrOrdinal(nullptr);  // menu
    r.nameOrOrdinal(nullptr);  // class
    d.caption = r.text();
    // The format has the font fields only when the style asks for a font, so this parser expects a
    // template that sets one.
    d.pointSize = r.word();
    d.weight = r.word();
    r.skip(2);  // italic, character set
    d.font = r.text();
    for (WORD i = 0; i < count; ++i) {
        // Each control starts on a 4-byte boundary, while the texts before it can end on any even
        // offset.
        r.align();
        Control c{};
        r.dword();  // help ID
        r.dword();  // extended style
        c.style = r.dword();
        // The comma operator works from left to right, which fixes the order of the reads; as
        // arguments of one call they could run in any order.
        c.x = r.coordinate(), c.y = r.coordinate(), c.cx = r.coordinate(), c.cy = r.coordinate();
        c.id = r.dword();
        c.classAtom = r.nameOrOrdinal(nullptr);
        r.nameOrOrdinal(&c.text);
        // The inner read takes the byte count and moves past it, then that many bytes are skipped;
        // a count of 0 skips nothing.
        r.skip(r.word());  // creation data
        d.controls.push_back(c);
    }
    return d;
}

// The ordinals by which a dialog template names the predefined window classes.
constexpr WORD kButton = 0x80, kEdit = 0x81, kStatic = 0x82, kComboBox = 0x85;

// One control as both languages must have it: only the texts may differ. Both are empty for
// controls whose template carries no text.
struct ExpectedControl {
    int id;
    WORD classAtom;
    short x, y, cx, cy;
    bool disabled;
    std::u16string english, chinese;
};

// Compared by position, so a new control needs its row at the same place as in the template. Sizes
// are in dialog units. The right-hand column ends at 338, for example 60 + 278 or 286 + 52, which
// leaves a margin of 12 in the width of 350, the same as on the left.
const ExpectedControl kControls[] = {
    {IDC_LABEL_MODE, kStatic, 12, 10, 40, 14, false, u"Mode", u"模式"},
    {IDC_MODE, kComboBox, 60, 10, 146, 70, false, u"", u""},
    {IDC_LABEL_FIRMWARE, kStatic, 224, 54, 44, 14, false, u"Firmware", u"固件版本"},
    {IDC_FIRMWARE, kStatic, 268, 54, 70, 14, false, u"", u""},
    {IDC_LABEL_CHANNEL, kStatic, 12, 32, 40, 14, false, u"Channel", u"通道"},
    {IDC_CHANNEL, kComboBox, 60, 32, 278, 120, false, u"", u""},
    {IDC_LABEL_VERSIONS, kStatic, 12, 54, 40, 14, false, u"Versions", u"软件版本"},
    {IDC_VERSIONS, kStatic, 60, 54, 160, 14, false, u"", u""},
    {IDC_LABEL_TERMINATION, kStatic, 224, 10, 44, 14, false, u"Termination", u"终端电阻"},
    {IDC_TERMINATION, kComboBox, 268, 10, 70, 70, true, u"", u""},
    {IDC_LABEL_SAMPLING, kStatic, 12, 76, 48, 14, false, u"Sampling", u"采样点"},
    {IDC_SAMPLING, kComboBox, 60, 76, 278, 70, true, u"", u""},
    {IDC_LABEL_ARBITRATION, kStatic, 12, 98, 90, 14, false, u"CAN / arbitration (%)",
     u"CAN / 仲裁段 (%)"},
    {IDC_ARBITRATION, kEdit, 104, 98, 42, 14, true, u"", u""},
    {IDC_LABEL_DATA, kStatic, 166, 98, 124, 14, false, u"Data (CAN FD only, %)",
     u"数据段（仅 CAN FD，%）"},
    {IDC_DATA, kEdit, 292, 98, 46, 14, true, u"", u""},
    {IDC_NOTE, kStatic, 12, 120, 326, 18, false,
     u"Disconnect INCA from the hardware before changing settings; otherwise channels may be "
     u"unavailable. See the "
     u"included guide.",
     u"更改配置前，请先断开 INCA 的硬件连接，否则可能找不到通道。操作步骤见随包指南。"},
    {IDC_REFRESH, kButton, 12, 144, 52, 16, false, u"Refresh", u"刷新"},
    {IDC_STATUS, kStatic, 72, 144, 146, 16, false, u"", u""},
    {IDOK, kButton, 226, 144, 52, 16, true, u"Save", u"保存"},
    {IDCANCEL, kButton, 286, 144, 52, 16, false, u"Cancel", u"取消"},
};

TEST(ToolResources, DialogInBothLanguagesWithTheSameLayout) {
    ProgramResources program;
    ASSERT_NE(program.module(), nullptr);
    const struct {
        LANGID language;
        std::u16string caption, font;
    } languages[] = {
        {kEnglish, u"QUARVIS J2534 Device Configuration", u"Segoe UI"},
        {kChinese, u"QUARVIS J2534 设备配置", u"Microsoft YaHei UI"},
    };
    for (const auto& l : languages) {
        SCOPED_TRACE(l.language);
        const auto bytes = program.bytes(RT_DIALOG, MAKEINTRESOURCEW(IDD_CONFIG), l.language);
        ASSERT_FALSE(bytes.empty());
        const Dialog d = parse(bytes);
        EXPECT_EQ(d.cx, 350);
        EXPECT_EQ(d.cy, 170);
        const DWORD frame = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;
        // Compares with the full mask because WS_CAPTION consists of two bits; a test for non-zero
        // would pass with only one of them.
        EXPECT_EQ(d.style & frame, frame);
        EXPECT_EQ(d.caption, l.caption);
        EXPECT_EQ(d.pointSize, 9);
        EXPECT_EQ(d.font, l.font);
        // Has to be fatal: the loop below uses the same index for kControls and would run past its
        // end.
        ASSERT_EQ(d.controls.size(), std::size(kControls));
        for (size_t i = 0; i < d.controls.size(); ++i) {  // in tab order
            const Control& c = d.controls[i];
            const ExpectedControl& e = kControls[i];
            SCOPED_TRACE(e.id);
            EXPECT_EQ(c.id, static_cast<DWORD>(e.id));
            EXPECT_EQ(c.classAtom, e.classAtom);
            // Compared as one list, so a failure prints all four numbers together.
            EXPECT_EQ((std::vector<short>{c.x, c.y, c.cx, c.cy}),
                      (std::vector<short>{e.x, e.y, e.cx, e.cy}));
            EXPECT_EQ((c.style & WS_DISABLED) != 0, e.disabled);
            EXPECT_EQ(c.text, l.language == kEnglish ? e.english : e.chinese);
            if (e.classAtom == kComboBox) {
                // The low two bits hold the kind of combo box as a number, not as separate flags.
                EXPECT_EQ(c.style & 0x3, static_cast<DWORD>(CBS_DROPDOWNLIST));
                // CBS_SORT is in the mask but not in the expected value, so it must be off:
                // sorting would break the fixed order of the items.
                EXPECT_EQ(c.style & (CBS_SORT | WS_VSCROLL | WS_TABSTOP),
                          static_cast<DWORD>(WS_VSCROLL | WS_TABSTOP));
            } else if (e.classAtom == kEdit) {
                // Both are required: ES_NUMBER keeps typed input to digits and ES_CENTER centres
                // it.
                EXPECT_EQ(c.style & (ES_NUMBER | ES_CENTER),
                          static_cast<DWORD>(ES_NUMBER | ES_CENTER));
            } else if (e.classAtom == kStatic) {
                EXPECT_EQ((c.style & SS_CENTERIMAGE) != 0, e.id != IDC_NOTE);  // the note wraps
            } else if (e.id == IDOK) {
                // The low four bits are the button type. A default push button is the one that
                // Enter presses.
                EXPECT_EQ(c.style & 0xF, static_cast<DWORD>(BS_DEFPUSHBUTTON));
            }
        }
    }
}

TEST(ToolResources, IconAndManifest) {
    ProgramResources program;
    ASSERT_NE(program.module(), nullptr);
    EXPECT_NE(FindResourceW(program.module(), MAKEINTRESOURCEW(IDI_APP), RT_GROUP_ICON), nullptr);
    // ID 1 is where Windows looks for the manifest of an executable.
    HRSRC manifest = FindResourceW(program.module(), MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(manifest, nullptr);
    const auto* data =
        static_cast<const char*>(LockResource(LoadResource(program.module(), manifest)));
    // The resource has no terminating zero, so its length must come from SizeofResource.
    const std::string text(data, SizeofResource(program.module(), manifest));
    // A plain text search: spacing and quotes in the manifest must match these pieces exactly. The
    // piece that is missing is printed with the failure.
    for (const char* part :
         {"Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\"", "level=\"asInvoker\"",
          "<dpiAware "
          "xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace qvj::test
