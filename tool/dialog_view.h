// The dialog's controls as the dialog logic sees them. The Windows dialog
// implements it with its child windows; tests implement it in memory.
#pragma once

#include <cstdint>
#include <string>

namespace qvj::tool {

inline constexpr int kIdOk = 1;      // Save
inline constexpr int kIdCancel = 2;  // Cancel
inline constexpr intptr_t kPlaceholderData = -1;

class DialogView {
  public:
    virtual ~DialogView() = default;

    // Drop-down lists. Indexes are 0-based; -1 means no item.
    virtual void clearList(int id) = 0;
    virtual int addItem(int id, const std::u16string& text, intptr_t data) = 0;
    virtual void insertItem(int id, int index, const std::u16string& text, intptr_t data) = 0;
    virtual void deleteItem(int id, int index) = 0;
    virtual int itemCount(int id) const = 0;
    virtual intptr_t itemData(int id, int index) const = 0;
    virtual int selectedItem(int id) const = 0;
    virtual void selectItem(int id, int index) = 0;

    virtual void enable(int id, bool enabled) = 0;
    virtual bool isEnabled(int id) const = 0;
    virtual void setText(int id, const std::u16string& text) = 0;
    virtual std::u16string text(int id) const = 0;
    virtual void limitText(int id, int characters) = 0;

    // A string of the program's string table in the thread's language.
    virtual std::u16string loadText(int stringId) const = 0;
    virtual void endDialog(int result) = 0;
};

}  // namespace qvj::tool
