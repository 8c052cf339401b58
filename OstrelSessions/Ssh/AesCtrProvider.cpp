#include "OstrelSessions/Ssh/AesCtrProvider.h"

#include <openssl/conf.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/proverr.h>
#include <openssl/provider.h>

#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace ostrel::sessions {

namespace {

constexpr size_t BlockSize = 16;

// Keystream is made in steps that double from the first to the last after each start: a
// caller that takes a few bytes and then sets a new IV (OpenSSL's own random generator does)
// pays for little more than it takes, and a stream reaches the large steps at once. The last
// step is measured (bench/AesCtrBench.cpp): 16-byte calls cost the same from 4 to 16 KiB, and
// more from 32 KiB, whose keystream no longer shares the first-level cache with the packet.
constexpr size_t FirstStep = 256;
constexpr size_t LastStep = 8192;

// A call of at least this many whole blocks with nothing made ahead goes straight through
// the stock cipher; the stock cipher's calls take an int.
constexpr size_t LargestStraightCall = size_t{1} << 30;

constexpr const char* PropertyDefinition = "provider=ostrel-aes-ctr";
constexpr const char* Preference = "?provider=ostrel-aes-ctr";
static_assert(std::string_view(PropertyDefinition).substr(9) == AesCtrProviderName &&
              std::string_view(Preference).substr(10) == AesCtrProviderName);

struct Variant {
    const char* name;
    size_t keyLength;
    EVP_CIPHER* stock = nullptr;    // the default provider's, fetched once and kept
};
std::array<Variant, 3> variants{{{"AES-128-CTR", 16}, {"AES-192-CTR", 24}, {"AES-256-CTR", 32}}};

// One cipher context. `stock` runs the default provider's AES-CTR and always stands at a block
// boundary of the one keystream; keystream[used, made) is the part made ahead and not yet given
// out, and `base` the counter block keystream[0] was made from.
struct Context {
    const Variant* variant = nullptr;
    EVP_CIPHER_CTX* stock = nullptr;
    bool keyed = false;
    unsigned int padding = 1;               // kept only to be read back, as the default does
    unsigned char iv[BlockSize] = {};       // as last set
    unsigned char updatedIv[BlockSize] = {};
    unsigned char base[BlockSize] = {};
    size_t made = 0;
    size_t used = 0;
    size_t written = 0;                     // keystream[0, written) may hold keystream
    size_t step = FirstStep;
    unsigned char keystream[LastStep];
};

// counter += blocks as a 128-bit big-endian number, modulo 2^128, as SSH's and OpenSSL's CTR
// count.
void addBlocks(unsigned char* counter, uint64_t blocks)
{
    for (size_t i = BlockSize; i-- > 0 && blocks != 0;) {
        const uint64_t sum = uint64_t(counter[i]) + (blocks & 0xff);
        counter[i] = uint8_t(sum);
        blocks = (blocks >> 8) + (sum >> 8);
    }
}

// The counter block after the last one any output came from. A start without a new IV goes on
// from there, as the default provider's does: the rest of a partly used block is dropped.
void nextUnusedCounter(const Context& context, unsigned char* counter)
{
    std::memcpy(counter, context.base, BlockSize);
    addBlocks(counter, (context.used + BlockSize - 1) / BlockSize);
}

void dropKeystream(Context& context)
{
    OPENSSL_cleanse(context.keystream, context.written);
    context.made = context.used = context.written = 0;
    context.step = FirstStep;
}

void freeContext(void* opaque)
{
    auto* context = static_cast<Context*>(opaque);
    if (!context)
        return;
    EVP_CIPHER_CTX_free(context->stock);
    OPENSSL_cleanse(context, sizeof *context);
    delete context;
}

Context* newContext(const Variant& variant)
{
    auto* context = new (std::nothrow) Context;
    if (!context)
        return nullptr;
    context->variant = &variant;
    context->stock = EVP_CIPHER_CTX_new();
    if (!context->stock || EVP_CipherInit_ex(context->stock, variant.stock, nullptr, nullptr, nullptr, 1) != 1) {
        freeContext(context);
        return nullptr;
    }
    return context;
}

void* duplicateContext(void* opaque)
{
    const auto& from = *static_cast<const Context*>(opaque);
    Context* to = newContext(*from.variant);
    if (!to || EVP_CIPHER_CTX_copy(to->stock, from.stock) != 1) {
        freeContext(to);
        return nullptr;
    }
    to->keyed = from.keyed;
    to->padding = from.padding;
    std::memcpy(to->iv, from.iv, BlockSize);
    std::memcpy(to->base, from.base, BlockSize);
    to->made = from.made;
    to->used = from.used;
    to->written = from.made;
    to->step = from.step;
    std::memcpy(to->keystream, from.keystream, from.made);
    return to;
}

int setContextParams(void* opaque, const OSSL_PARAM params[])
{
    auto& context = *static_cast<Context*>(opaque);
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_PADDING)) {
        unsigned int padding = 0;
        if (OSSL_PARAM_get_uint(p, &padding) != 1)
            return 0;
        context.padding = padding != 0 ? 1 : 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN)) {
        size_t length = 0;
        if (OSSL_PARAM_get_size_t(p, &length) != 1 || length != context.variant->keyLength) {
            ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
            return 0;
        }
    }
    // A position inside a block would have to be one this context made; it is refused rather
    // than honoured halfway.
    if (OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_NUM)) {
        ERR_raise(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
        return 0;
    }
    return 1;
}

// A start with a key, an IV, both or neither (EVP_CipherInit_ex passes what it was given).
// Both directions are the same in CTR; the stock cipher always runs forwards.
int start(void* opaque, const unsigned char* key, size_t keyLength, const unsigned char* iv, size_t ivLength,
          const OSSL_PARAM params[])
{
    auto& context = *static_cast<Context*>(opaque);
    if (key && keyLength != context.variant->keyLength) {
        ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
        return 0;
    }
    if (iv && ivLength != BlockSize) {
        ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_IV_LENGTH);
        return 0;
    }
    unsigned char counter[BlockSize];
    if (iv)
        std::memcpy(counter, iv, BlockSize);
    else
        nextUnusedCounter(context, counter);
    const bool started = EVP_CipherInit_ex(context.stock, nullptr, nullptr, key, counter, 1) == 1;
    if (started) {
        dropKeystream(context);
        std::memcpy(context.base, counter, BlockSize);
        if (iv)
            std::memcpy(context.iv, iv, BlockSize);
        context.keyed = context.keyed || key;
    }
    OPENSSL_cleanse(counter, sizeof counter);
    return started && setContextParams(opaque, params);
}

bool stockCrypt(Context& context, unsigned char* out, const unsigned char* in, size_t length)
{
    int written = 0;
    return EVP_EncryptUpdate(context.stock, out, &written, in, int(length)) == 1 && size_t(written) == length;
}

// Makes the next step of keystream; everything made before has been given out.
bool makeKeystream(Context& context)
{
    addBlocks(context.base, context.made / BlockSize);
    context.made = context.used = 0;
    context.written = std::max(context.written, context.step);
    std::memset(context.keystream, 0, context.step);
    if (!stockCrypt(context, context.keystream, context.keystream, context.step))
        return false;
    context.made = context.step;
    context.step = std::min(context.step * 2, LastStep);
    return true;
}

// XORs keystream made ahead into `length` bytes; there are at least that many.
void applyKeystream(Context& context, unsigned char* out, const unsigned char* in, size_t length)
{
    const unsigned char* keystream = context.keystream + context.used;
    size_t i = 0;
    // Eight bytes at a time: the SSH library's calls are 16 bytes, too short for the
    // compiler's own vector loop at -O2.
    for (; i + 8 <= length; i += 8) {
        uint64_t word, key;
        std::memcpy(&word, in + i, 8);
        std::memcpy(&key, keystream + i, 8);
        word ^= key;
        std::memcpy(out + i, &word, 8);
    }
    for (; i < length; ++i)
        out[i] = in[i] ^ keystream[i];
    context.used += length;
}

// A call that needs keystream not made yet. Kept out of line, so that the common call, which
// only XORs, stays a few instructions.
[[gnu::noinline]] bool cryptMaking(Context& context, unsigned char* out, const unsigned char* in, size_t length)
{
    if (!context.keyed) {
        ERR_raise(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return false;
    }
    while (length > 0) {
        if (context.used == context.made) {
            const size_t whole = std::min(length / BlockSize * BlockSize, LargestStraightCall);
            if (whole >= context.step) {
                addBlocks(context.base, context.made / BlockSize);
                context.made = context.used = 0;
                if (!stockCrypt(context, out, in, whole))
                    return false;
                addBlocks(context.base, whole / BlockSize);
                out += whole;
                in += whole;
                length -= whole;
                continue;
            }
            if (!makeKeystream(context))
                return false;
        }
        const size_t take = std::min(length, context.made - context.used);
        applyKeystream(context, out, in, take);
        out += take;
        in += take;
        length -= take;
    }
    return true;
}

int update(void* opaque, unsigned char* out, size_t* written, size_t outSize, const unsigned char* in, size_t length)
{
    auto& context = *static_cast<Context*>(opaque);
    if (outSize < length) {
        ERR_raise(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    // Keystream is only ever made once keyed.
    if (length <= context.made - context.used)
        applyKeystream(context, out, in, length);
    else if (!cryptMaking(context, out, in, length))
        return 0;
    *written = length;
    return 1;
}

int finish(void*, unsigned char*, size_t* written, size_t)
{
    *written = 0;
    return 1;
}

int getContextParams(void* opaque, OSSL_PARAM params[])
{
    auto& context = *static_cast<Context*>(opaque);
    nextUnusedCounter(context, context.updatedIv);
    const auto setBlock = [](OSSL_PARAM* p, const unsigned char* block) {
        return !p || OSSL_PARAM_set_octet_ptr(p, block, BlockSize) == 1 ||
               OSSL_PARAM_set_octet_string(p, block, BlockSize) == 1;
    };
    OSSL_PARAM* p = nullptr;
    const bool ok =
        ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) == nullptr ||
         OSSL_PARAM_set_size_t(p, context.variant->keyLength) == 1) &&
        ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) == nullptr || OSSL_PARAM_set_size_t(p, BlockSize) == 1) &&
        ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_PADDING)) == nullptr ||
         OSSL_PARAM_set_uint(p, context.padding) == 1) &&
        ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_NUM)) == nullptr ||
         OSSL_PARAM_set_uint(p, unsigned(context.used % BlockSize)) == 1) &&
        setBlock(OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IV), context.iv) &&
        setBlock(OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_UPDATED_IV), context.updatedIv);
    if (!ok)
        ERR_raise(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
    return ok ? 1 : 0;
}

const OSSL_PARAM* gettableContextParams(void*, void*)
{
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
        OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
        OSSL_PARAM_uint(OSSL_CIPHER_PARAM_NUM, nullptr),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, nullptr, 0),
        OSSL_PARAM_END};
    return params;
}

const OSSL_PARAM* settableContextParams(void*, void*)
{
    static const OSSL_PARAM params[] = {OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
                                        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr), OSSL_PARAM_END};
    return params;
}

// What a variant is (block size 1, key and IV lengths, mode, flags) is answered by the stock
// cipher itself, so the two can never be told apart by their parameters.
template <size_t V> void* newContextOf(void*)
{
    return newContext(variants[V]);
}
template <size_t V> int getParamsOf(OSSL_PARAM params[])
{
    return EVP_CIPHER_get_params(variants[V].stock, params);
}
template <size_t V> const OSSL_PARAM* gettableParamsOf(void*)
{
    return EVP_CIPHER_gettable_params(variants[V].stock);
}

template <class F> auto entry(F* function)
{
    return reinterpret_cast<void (*)()>(function);
}

template <size_t V> const OSSL_DISPATCH* cipherFunctions()
{
    static const OSSL_DISPATCH functions[] = {
        {OSSL_FUNC_CIPHER_NEWCTX, entry(&newContextOf<V>)},
        {OSSL_FUNC_CIPHER_FREECTX, entry(&freeContext)},
        {OSSL_FUNC_CIPHER_DUPCTX, entry(&duplicateContext)},
        {OSSL_FUNC_CIPHER_ENCRYPT_INIT, entry(&start)},
        {OSSL_FUNC_CIPHER_DECRYPT_INIT, entry(&start)},
        {OSSL_FUNC_CIPHER_UPDATE, entry(&update)},
        {OSSL_FUNC_CIPHER_FINAL, entry(&finish)},
        {OSSL_FUNC_CIPHER_CIPHER, entry(&update)},
        {OSSL_FUNC_CIPHER_GET_PARAMS, entry(&getParamsOf<V>)},
        {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, entry(&gettableParamsOf<V>)},
        {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, entry(&getContextParams)},
        {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, entry(&gettableContextParams)},
        {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, entry(&setContextParams)},
        {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, entry(&settableContextParams)},
        {0, nullptr}};
    return functions;
}

const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noCache)
{
    *noCache = 0;
    static const OSSL_ALGORITHM ciphers[] = {
        {variants[0].name, PropertyDefinition, cipherFunctions<0>(), "AES-128-CTR in large keystream steps"},
        {variants[1].name, PropertyDefinition, cipherFunctions<1>(), "AES-192-CTR in large keystream steps"},
        {variants[2].name, PropertyDefinition, cipherFunctions<2>(), "AES-256-CTR in large keystream steps"},
        {nullptr, nullptr, nullptr, nullptr}};
    return operation == OSSL_OP_CIPHER ? ciphers : nullptr;
}

const OSSL_PARAM* gettableProviderParams(void*)
{
    static const OSSL_PARAM params[] = {OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
                                        OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr), OSSL_PARAM_END};
    return params;
}

int getProviderParams(void*, OSSL_PARAM params[])
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
    if (p && OSSL_PARAM_set_utf8_ptr(p, "Ostrel AES-CTR") != 1)
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
    return !p || OSSL_PARAM_set_int(p, 1) == 1 ? 1 : 0;
}

int initialiseProvider(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** providerContext)
{
    static const OSSL_DISPATCH functions[] = {
        {OSSL_FUNC_PROVIDER_QUERY_OPERATION, entry(&queryOperation)},
        {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, entry(&gettableProviderParams)},
        {OSSL_FUNC_PROVIDER_GET_PARAMS, entry(&getProviderParams)},
        {0, nullptr}};
    *out = functions;
    *providerContext = nullptr;
    return 1;
}

void stepAside(const char* why)
{
    syslog(LOG_NOTICE, "ostrel: %s; SSH keeps OpenSSL's stock AES-CTR", why);
}

// Whether a name in the configuration's initialisation section names the algorithm section.
// OpenSSL reads a module's name up to its last dot ("alg_section.2") and takes the first of its
// modules whose name starts with what is left; before "alg_section" come "oid_section",
// "stbl_section" and "engines", so any start of it from "a" on is the algorithm section.
bool namesAlgorithmSection(const char* name)
{
    const char* dot = std::strrchr(name, '.');
    const size_t length = dot ? size_t(dot - name) : std::strlen(name);
    return length > 0 && std::strncmp("alg_section", name, length) == 0;
}

// Whether the configuration OpenSSL read at start (OPENSSL_CONF, else the system's) sets
// default properties; OpenSSL 3.0 has no call that reads them back.
bool configurationSetsDefaultProperties()
{
    char* path = CONF_get1_default_config_file();
    CONF* conf = NCONF_new(nullptr);
    long errorLine = 0;
    bool sets = false;
    ERR_set_mark();
    if (path && conf && NCONF_load(conf, path, &errorLine) > 0) {
        const char* init = NCONF_get_string(conf, nullptr, "openssl_conf");
        const STACK_OF(CONF_VALUE)* modules = init ? NCONF_get_section(conf, init) : nullptr;
        for (int i = 0; modules && i < sk_CONF_VALUE_num(modules) && !sets; ++i) {
            const CONF_VALUE* module = sk_CONF_VALUE_value(modules, i);
            if (!namesAlgorithmSection(module->name))
                continue;
            const char* properties = NCONF_get_string(conf, module->value, "default_properties");
            sets = properties && *properties;
        }
    }
    ERR_pop_to_mark();
    NCONF_free(conf);
    OPENSSL_free(path);
    return sets;
}

bool fetchStockCiphers()
{
    for (Variant& variant : variants)
        if (!variant.stock && !(variant.stock = EVP_CIPHER_fetch(nullptr, variant.name, "provider=default")))
            return false;
    return true;
}

// Whether contexts made from the legacy cipher objects the SSH library passes land on ours:
// OpenSSL fetches an implementation for them by name with the default properties.
bool servesLegacyCiphers()
{
    for (const auto legacy : {EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr}) {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        const EVP_CIPHER* cipher = nullptr;
        const OSSL_PROVIDER* provider = nullptr;
        const bool ours = context && EVP_CipherInit_ex(context, legacy(), nullptr, nullptr, nullptr, 1) == 1 &&
                          (cipher = EVP_CIPHER_CTX_get0_cipher(context)) &&
                          (provider = EVP_CIPHER_get0_provider(cipher)) &&
                          std::strcmp(OSSL_PROVIDER_get0_name(provider), AesCtrProviderName) == 0;
        EVP_CIPHER_CTX_free(context);
        if (!ours)
            return false;
    }
    return true;
}

bool install()
{
    if (EVP_default_properties_is_fips_enabled(nullptr) == 1 || OSSL_PROVIDER_available(nullptr, "fips") == 1) {
        stepAside("OpenSSL runs in FIPS mode");
        return false;
    }
    if (configurationSetsDefaultProperties()) {
        stepAside("OpenSSL's configuration sets default properties of its own");
        return false;
    }
    ERR_set_mark();
    OSSL_PROVIDER* provider = nullptr;
    bool preferred = false;
    // retain_fallbacks: loading a provider must not stop the default one loading as before.
    const bool installed = fetchStockCiphers() &&
                           OSSL_PROVIDER_add_builtin(nullptr, AesCtrProviderName, &initialiseProvider) == 1 &&
                           (provider = OSSL_PROVIDER_try_load(nullptr, AesCtrProviderName, 1)) != nullptr &&
                           (preferred = EVP_set_default_properties(nullptr, Preference) == 1) &&
                           servesLegacyCiphers();
    if (!installed) {
        if (preferred)
            EVP_set_default_properties(nullptr, "");
        if (provider)
            OSSL_PROVIDER_unload(provider);
        stepAside("the AES-CTR provider could not be installed");
    }
    ERR_pop_to_mark();
    return installed;
}

} // namespace

bool installAesCtrProvider()
{
    // A provider's name is registered once per process; a second try would only fail.
    static const bool installed = install();
    return installed;
}

} // namespace ostrel::sessions
