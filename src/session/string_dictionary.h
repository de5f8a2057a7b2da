#ifndef QUIB_SESSION_STRING_DICTIONARY_H
#define QUIB_SESSION_STRING_DICTIONARY_H

#include <cstdint>
#include <string>
#include <unordered_map>

namespace zorv { namespace quib { namespace client {

// The texts that a request's dictionary strings refer to by key. Entries
// are never removed; a key keeps its latest definition.
class string_dictionary {
public:
    void define(std::uint64_t key, const std::string& text) { texts_[key] = text; }
    // A key never defined yields the empty text and is defined as such.
    void lookup(std::uint64_t key, std::string& text) { text = texts_[key]; }

private:
    std::unordered_map<std::uint64_t, std::string> texts_;
};

}}}

#endif
