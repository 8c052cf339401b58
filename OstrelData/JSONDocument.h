#pragma once
// What a document as read holds for its tree: every block, run, mapping and heap room its lists
// were cut from and every block of text its strings and keys point into, with the counts its
// values would otherwise each hold. The lists, texts and keys of such a tree are frozen (they hold
// none of it themselves), so the tree goes at once, not value by value, when its root does; the
// first non-const look at the tree thaws it, handing each its own count, and the document goes.

#include "OstrelData/JSONValue.h"

#include <vector>

namespace ostrel::data {

struct JSONDocument {
    struct Lists {
        JSONListBlock* block;
        size_t lists;
    };
    struct Texts {
        JSONValue::TextBlock* block;
        size_t texts;
    };
    // A list's room of its own: a run, a mapping or heap memory, told apart by its size as a
    // list's room is.
    struct Room {
        void* room;
        size_t bytes;
    };
    std::vector<Lists> lists;
    std::vector<Texts> texts;
    std::vector<Room> rooms;
    uint32_t rootOrigin = 0;   // the root list's origin before it was made the root

    // Everything goes back, the tree's values holding none of it.
    void release() noexcept;
    bool empty() const noexcept { return lists.empty() && texts.empty() && rooms.empty(); }
};

} // namespace ostrel::data
