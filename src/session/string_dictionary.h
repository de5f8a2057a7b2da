#ifndef QUIB_SESSION_STRING_DICTIONARY_H
#define QUIB_SESSION_STRING_DICTIONARY_H

#include <cstdint>
#include <string>

#include "session/id_table.h"

namespace zorv { namespace quib { namespace client {

// The texts that a request's dictionary strings refer to by key. Entries
// are never removed; a key keeps its latest definition.
class string_dictionary {
public:
    void define(std::uint64_t key, const std::string& text) { texts_[key] = text; }
    // A key never defined yields the empty text and is defined as such. The
    // text is the entry itself, valid until the dictionary next changes.
    const std::string& lookup(std::uint64_t key) { return texts_[key]; }

private:
    id_table<std::string> texts_;
};

}}}

#endif
