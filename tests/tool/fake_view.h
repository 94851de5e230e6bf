// The dialog's controls in memory, for the dialog logic's tests. Strings come
// back as "#<id>" so a test reads which text a control shows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dialog_view.h"

namespace qvj::test {

// Four maps keyed by control id stand for the dialog, and no control needs registering first.
// Setters create an entry through operator[], while the const readers look it up and fall back to
// a default. A control no test has touched therefore reads as an empty list with nothing selected,
// disabled and without text.
class FakeView final : public tool::DialogView {
  public:
    struct Item {
        std::u16string text;
        intptr_t data;
    };
    struct List {
        std::vector<Item> items;
        int selected = -1;
    };

    void clearList(int id) override { lists[id] = List{}; }
    int addItem(int id, const std::u16string& text, intptr_t data) override {
        lists[id].items.push_back({text, data});
        return static_cast<int>(lists[id].items.size()) - 1;
    }
    // The index must lie between 0 and the item count, as it goes straight into iterator
    // arithmetic. The selection stays on the same item, not the same position: with item 1
    // selected, an insert at 1 moves it to 2 and an insert at 2 leaves it. An unset selection of
    // -1 is below every valid index and stays.
    void insertItem(int id, int index, const std::u16string& text, intptr_t data) override {
        auto& l = lists[id];
        l.items.insert(l.items.begin() + index, Item{text, data});
        if (l.selected >= index) ++l.selected;
    }
    // The index must name an existing item. Deleting the selected item leaves nothing selected,
    // and deleting one before it shifts the selection down: with 2 selected, deleting 0 gives 1.
    void deleteItem(int id, int index) override {
        auto& l = lists[id];
        l.items.erase(l.items.begin() + index);
        if (l.selected == index)
            l.selected = -1;
        else if (l.selected > index)
            --l.selected;
    }
    int itemCount(int id) const override { return static_cast<int>(list(id).items.size()); }
    // An index outside the list, such as the -1 of an empty selection, yields -1, so callers can
    // pass selectedItem() straight in.
    intptr_t itemData(int id, int index) const override {
        const auto& l = list(id);
        return index >= 0 && index < static_cast<int>(l.items.size())
                   ? l.items[static_cast<size_t>(index)].data
                   : -1;
    }
    int selectedItem(int id) const override { return list(id).selected; }
    // Any index outside the list clears the selection, so `selected` is -1 or a valid position.
    void selectItem(int id, int index) override {
        auto& l = lists[id];
        l.selected = index >= 0 && index < static_cast<int>(l.items.size()) ? index : -1;
    }
    void enable(int id, bool on) override { enabled[id] = on; }
    bool isEnabled(int id) const override {
        const auto it = enabled.find(id);
        return it != enabled.end() && it->second;
    }
    void setText(int id, const std::u16string& t) override { texts[id] = t; }
    std::u16string text(int id) const override {
        const auto it = texts.find(id);
        return it == texts.end() ? std::u16string() : it->second;
    }
    void limitText(int id, int characters) override { limits[id] = characters; }
    std::u16string loadText(int id) const override {
        const std::string s = "#" + std::to_string(id);
        return {s.begin(), s.end()};
    }
    void endDialog(int result) override { endedWith = result; }

    // Test helpers.
    std::u16string selectedText(int id) const {
        const auto& l = list(id);
        return l.selected < 0 ? u"<none>" : l.items[static_cast<size_t>(l.selected)].text;
    }
    std::vector<std::u16string> itemTexts(int id) const {
        std::vector<std::u16string> out;
        for (const auto& i : list(id).items) out.push_back(i.text);
        return out;
    }

    std::map<int, List> lists;
    std::map<int, bool> enabled;
    std::map<int, std::u16string> texts;
    std::map<int, int> limits;
    int endedWith = 0;

  private:
    // The shared empty list lets const readers return a reference for an id that has no entry,
    // without adding one to the map.
    const List& list(int id) const {
        static const List none;
        const auto it = lists.find(id);
        return it == lists.end() ? none : it->second;
    }
};

// Builds the same text as loadText, so id(7) equals what a control shows after string 7 was loaded
// into it.
inline std::u16string id(int stringId) {
    const std::string s = "#" + std::to_string(stringId);
    return {s.begin(), s.end()};
}

}  // namespace qvj::test
