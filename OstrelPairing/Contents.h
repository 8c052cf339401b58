#pragma once
// The vault's JSON document on the wire, once the copy is allowed: a sealed meta frame with
// its length, chunking, item count and SHA-256, the chunks in order, and an end frame with the
// count and the digest again. The receiver assembles in place into one buffer allocated from
// the announced length, checks the digest before anything is kept, and takes a first look at
// the document.

#include "OstrelPlatform/Bytes.h"

#include <cstdint>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace ostrel::pairing {

// What the origin's contents provider hands over. The document is held as the text it was
// written as, so handing it over makes no second copy; the origin wipes it when done.
struct TransferContents {
    std::string json;
    int64_t itemCount = 0;
    ByteView bytes() const { return asBytes(json); }
};

struct ContentsMeta {
    static constexpr size_t payloadLength = 53;

    int64_t totalLength = 0;
    int64_t chunkSize = 0;
    int64_t chunkCount = 0;
    int64_t itemCount = 0;
    Bytes sha256;

    // Values outside their widths cannot come from Contents::meta within the limits.
    Bytes toPayload() const;
    // badMessage for a wrong size or version byte, a chunk size outside 1 to 65,536, an item
    // count of 2^31 or more, a zero length or a chunk count that does not fit; tooLarge above
    // 128 MiB. The digest is checked by the assembler.
    static ContentsMeta parse(ByteView payload);

    bool operator==(const ContentsMeta&) const = default;
};

namespace Contents {
    struct Inspection {
        int64_t version = 1;
        int64_t itemCount = 0;
        bool operator==(const Inspection&) const = default;
    };

    // chunkSize at least 1.
    ContentsMeta meta(ByteView json, int64_t itemCount, int64_t chunkSize);
    Bytes chunkPayload(uint32_t index, ByteView data);
    Bytes endPayload(uint32_t chunkCount, ByteView sha256);

    // The document must be a JSON object (else badMessage) of version 1 or below (else
    // newerVault). Items: the clients other than the local shell, and the folders, snippets,
    // accounts and favorites.
    Inspection inspect(ByteView json);

    // One per incoming copy. Chunks arrive strictly in order; its buffer holds vault data from
    // the first chunk on, so every failure path wipes it.
    class Assembler {
    public:
        explicit Assembler(ContentsMeta meta);
        ~Assembler();
        Assembler(const Assembler&) = delete;
        Assembler& operator=(const Assembler&) = delete;

        // badMessage for a short payload, an extra chunk or a wrong length; integrity for an
        // index out of order.
        void add(ByteView payload);
        // integrity unless the end payload, the chunk count and both digests agree; then the
        // whole document, moved out of the assembler.
        Bytes finish(ByteView endPayload);
        void wipe();
        int64_t received() const { return m_received; }
        const Bytes& buffer() const { return m_buffer; }

    private:
        struct Digest {
            void operator()(evp_md_ctx_st* ctx) const;
        };

        Bytes m_buffer;
        ContentsMeta m_meta;
        int64_t m_next = 0;
        int64_t m_received = 0;
        // The document's SHA-256, taken chunk by chunk as they arrive in order, so the check
        // at the end need not read the whole buffer again.
        std::unique_ptr<evp_md_ctx_st, Digest> m_digest;
    };
} // namespace Contents

} // namespace ostrel::pairing
