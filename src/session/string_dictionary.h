#ifndef QUIB_SESSION_STRING_DICTIONARY_H
#define QUIB_SESSION_STRING_DICTIONARY_H

#include <cstdint>
#include <string>

#include "session/id_table.h"
#include "session/limits.h"

namespace zorv { namespace quib { namespace client {

// The texts that a request's dictionary strings refer to by key. Entries
// are never removed; a key keeps its latest definition. The server fills
// it, so it is bounded: a definition past the bounds is not kept and marks
// the dictionary as overflowed until take_overflow.
class string_dictionary {
public:
    void define(std::uint64_t key, const std::string& text) {
        std::string* found = texts_.find(key);
        const std::size_t old = found != nullptr ? found->size() : 0;
        if ((found == nullptr && texts_.size() >= limits::dictionary_entries) ||
            bytes_ - old + text.size() > limits::dictionary_bytes) {
            overflowed_ = true;
            return;
        }
        bytes_ = bytes_ - old + text.size();
        if (found != nullptr) {
            *found = text;
        } else {
            texts_[key] = text;
        }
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
    std::size_t bytes_ = 0;
    bool overflowed_ = false;
    const std::string empty_;
};

}}}

#endif
