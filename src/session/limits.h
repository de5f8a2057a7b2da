#ifndef QUIB_SESSION_LIMITS_H
#define QUIB_SESSION_LIMITS_H

// What a server can make one session hold. Each bound lies well above what a
// sound feed sends and low enough that a hostile one hits it early; the
// README lists them with their reasons.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zorv { namespace quib { namespace client { namespace limits {

// Bytes of one multi-part message, and the bytes that all messages under
// reassembly in one session hold at once.
constexpr std::uint64_t message_bytes = std::uint64_t(64) << 20;
constexpr std::uint64_t reassembly_bytes = std::uint64_t(64) << 20;
// Bytes a compressed table or text reply may inflate to.
constexpr std::uint64_t inflated_reply = std::uint64_t(256) << 20;
// Bytes a NewsML text may inflate to before it is parsed: the parser holds
// about 25 times the size of a document of empty elements.
constexpr std::uint64_t parsed_text = std::uint64_t(4) << 20;
// Rows of one table reply.
constexpr std::uint64_t table_rows = 1000000;
// Record keys a request stores (one per record id), and their text.
constexpr std::size_t record_keys = 1000000;
constexpr std::uint64_t record_key_bytes = std::uint64_t(64) << 20;
// Entries of one request's string dictionary, and their text.
constexpr std::size_t dictionary_entries = 100000;
constexpr std::size_t dictionary_bytes = std::size_t(16) << 20;
// Bytes the rows of one snapshot recordset hold: their values (some 32
// bytes each) and texts.
constexpr std::uint64_t recordset_bytes = std::uint64_t(128) << 20;
// Fields of one field set.
constexpr std::size_t field_set_fields = 65536;
// Storage that one value grew past this (its text, the decoder's scratch
// texts) is given back once its message is delivered; below it, storage is
// kept from record to record so that decoding does not allocate.
constexpr std::size_t kept_value_bytes = 65536;

// The bounds the library applies: the values above. Only tests lower them,
// so that a fixture need not be as large as the bound it shows.
struct in_force {
    static inline std::atomic<std::uint64_t> message_bytes{limits::message_bytes};
    static inline std::atomic<std::uint64_t> reassembly_bytes{limits::reassembly_bytes};
    static inline std::atomic<std::uint64_t> inflated_reply{limits::inflated_reply};
    static inline std::atomic<std::uint64_t> parsed_text{limits::parsed_text};
    static inline std::atomic<std::uint64_t> recordset_bytes{limits::recordset_bytes};
    static inline std::atomic<std::uint64_t> table_rows{limits::table_rows};
    static inline std::atomic<std::uint64_t> record_keys{limits::record_keys};
    static inline std::atomic<std::uint64_t> record_key_bytes{limits::record_key_bytes};
    static inline std::atomic<std::uint64_t> dictionary_entries{limits::dictionary_entries};
    static inline std::atomic<std::uint64_t> dictionary_bytes{limits::dictionary_bytes};
};

}}}}

#endif
