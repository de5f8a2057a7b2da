#ifndef QUIB_SESSION_STRING_DICTIONARY_H
#define QUIB_SESSION_STRING_DICTIONARY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "session/id_table.h"
#include "session/limits.h"

namespace zorv { namespace quib { namespace client {

// Stores text under id, replacing an earlier text, while the table stays
// within max_entries texts and max_bytes of text in all (bytes counts
// them); false, and nothing stored, when it would not.
inline bool store_bounded_text(id_table<std::string>& table, std::uint64_t id, const std::string& text,
                               std::uint64_t& bytes, std::uint64_t max_entries, std::uint64_t max_bytes) {
    std::string* found = table.find(id);
    const std::uint64_t old = found != nullptr ? found->size() : 0;
    if ((found == nullptr && table.size() >= max_entries) || bytes - old + text.size() > max_bytes) return false;
    bytes = bytes - old + text.size();
    if (found != nullptr) {
        // A text that replaces a far longer one does not keep its block.
        if (found->capacity() > limits::kept_value_bytes && found->capacity() / 2 > text.size())
            std::string(text).swap(*found);
        else
            *found = text;
    } else {
        table[id] = text;
    }
    return true;
}

// The texts that a request's dictionary strings refer to by key. Entries
// are never removed; a key keeps its latest definition. The server fills
// it, so it is bounded: a definition past the bounds is not kept and marks
// the dictionary as overflowed until take_overflow.
class string_dictionary {
public:
    void define(std::uint64_t key, const std::string& text) {
        if (!store_bounded_text(texts_, key, text, bytes_,
                                limits::in_force::dictionary_entries.load(std::memory_order_relaxed),
                                limits::in_force::dictionary_bytes.load(std::memory_order_relaxed)))
            overflowed_ = true;
    }
    // A key never defined yields the empty text and adds nothing. The text
    // is the entry itself, valid until the dictionary next changes.
    const std::string& lookup(std::uint64_t key) const {
        const std::string* found = texts_.find(key);
        return found != nullptr ? *found : empty_;
    }
    // True once if a definition was refused since the last call.
    bool take_overflow() {
        const bool was = overflowed_;
        overflowed_ = false;
        return was;
    }
    std::size_t size() const { return texts_.size(); }

private:
    id_table<std::string> texts_;
    std::uint64_t bytes_ = 0;
    bool overflowed_ = false;
    const std::string empty_;
};

}}}

#endif
