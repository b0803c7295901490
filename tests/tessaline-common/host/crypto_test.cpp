/*
 * Checks the AES, digest, signature, certificate and PEM code by setting its results beside those
 * of the openssl command-line tool. A test writes its input into a TempFolder, runs the tool on
 * that file, and compares the tool's output with what the library returned. The tool's exit code
 * is checked as well, so a machine without the tool fails these tests instead of skipping them.
 * Signature and certificate tests share the key pair from test_identity(). Misuse of fixed-size
 * arguments is expected to end the process and is covered by death tests, while bad data is
 * expected to come back as an error value.
 */
#include "tessaline/host/crypto.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <regex>

#include "log_capture.h"
#include "query.h"
#include "test_identity.h"
#include "tool_run.h"

using namespace tessaline::host;
namespace c = tessaline::host::crypto;

namespace {

const std::vector<std::uint8_t> kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                        0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Byte i is i * 7 + 3 modulo 256, giving 3, 10, 17 and so on. Because 7 and 256 share no factor,
// no value repeats within 256 bytes, so swapped or shifted blocks change the result.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

std::string hex_of_file(const TempFolder& dir, const std::string& name) {
    return hex_lower(dir.read(name));
}

}  // namespace

TEST(Crypto, AesEcbAgreesWithTheOpensslTool) {
    TempFolder dir;
    // One, two and three whole AES blocks. Sizes must be multiples of 16 because padding is turned
    // off below.
    for (const std::size_t size : {16u, 32u, 48u}) {
        const auto plain = counting(size);
        auto ours = c::encrypt_aes(kKey, plain);
        ASSERT_TRUE(ours);
        const auto in = dir.write("plain", plain);
        // Without -nopad the tool would add a full padding block, turning 16 input bytes into 32
        // output bytes, and the comparison would fail.
        const auto tool = run_tool("openssl enc -aes-128-ecb -nopad -K " + hex_lower(kKey) +
                                   " -in " + in + " -out " + dir.file("cipher"));
        ASSERT_EQ(tool.exit_code, 0) << tool.output;
        EXPECT_EQ(hex_lower(*ours), hex_of_file(dir, "cipher")) << size;
        auto back = c::decrypt_aes(kKey, *ours);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, plain);
    }
}

TEST(Crypto, AesKeepsOnlyWholeBlocks) {
    // 20 bytes are one block plus 4 left over. The 4 are dropped without an error, so the result
    // equals that of the first 16 bytes alone. With 15 bytes there is no whole block, and the call
    // succeeds with an empty result.
    const auto twenty = counting(20);
    auto out20 = c::encrypt_aes(kKey, twenty);
    auto out16 = c::encrypt_aes(kKey, std::span(twenty).first(16));
    ASSERT_TRUE(out20 && out16);
    EXPECT_EQ(out20->size(), 16u);
    EXPECT_EQ(*out20, *out16);
    auto out15 = c::encrypt_aes(kKey, std::span(twenty).first(15));
    ASSERT_TRUE(out15);
    EXPECT_TRUE(out15->empty());
    // A 32-byte key argument uses its first 16 bytes.
    std::vector<std::uint8_t> long_key = kKey;
    // Bytes 16 to 31 become 0xEE. If they took part in the encryption, the result would differ
    // from out16.
    long_key.resize(32, 0xEE);
    EXPECT_EQ(*c::encrypt_aes(long_key, std::span(twenty).first(16)), *out16);
    // A key that is too short ends the process with a message; it is not reported through the
    // returned value.
    EXPECT_DEATH((void)c::encrypt_aes(std::span(kKey).first(15), twenty), "16-byte key");
}

TEST(Crypto, DigestsAgreeWithTheOpensslTool) {
    TempFolder dir;
    struct Case {
        std::string data;
        bool sha256;
        // A literal digest to compare with as well, or null where the tool's answer is the sole
        // reference.
        const char* known;
    };
    // The 1000-byte inputs span several 64-byte hash blocks, while "abc" fits into one.
    const Case cases[] = {
        {"abc", false, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abc", true, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000, 'x'), false, nullptr},
        {std::string(1000, 'x'), true, nullptr},
    };
    // The loop variable hides the namespace alias c, yet c::hash below still compiles: a name
    // before :: is looked up among namespaces and types, not variables.
    for (const auto& c : cases) {
        // The buffer must have exactly the digest's length, 20 bytes for SHA-1 and 32 for SHA-256.
        std::vector<std::uint8_t> out(c.sha256 ? 32 : 20);
        c::hash(c.sha256, bytes_of(c.data), out);
        const auto in = dir.write("data", c.data);
        const auto tool =
            run_tool(std::string("openssl dgst -") + (c.sha256 ? "sha256" : "sha1") + " -r " + in);
        ASSERT_EQ(tool.exit_code, 0) << tool.output;
        // With -r the tool prints the hex digest first and the file name after it, so the first 40
        // or 64 characters are the digest.
        EXPECT_EQ(hex_lower(out), tool.output.substr(0, out.size() * 2));
        if (c.known) {
            EXPECT_EQ(hex_lower(out), c.known);
        }
    }
    // One byte more than SHA-1 needs. A longer buffer is refused too, not partly filled.
    std::vector<std::uint8_t> wrong(21);
    EXPECT_DEATH(c::hash(false, bytes_of("abc"), wrong), "wrong length");
}

TEST(Crypto, SignAndVerifyAgreeWithTheOpensslTool) {
    TempFolder dir;
    const auto& id = test_identity();
    const auto key = dir.write("key.pem", pem_write(id.private_key));
    const auto cert = dir.write("cert.pem", pem_write(id.certificate));
    const auto data_path = dir.write("data", std::string("server secret and more"));
    const auto data = bytes_of("server secret and more");

    auto ours = c::sign_data(id.private_key, data);
    ASSERT_TRUE(ours);
    // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(ours->size(), 256u);
    // PKCS#1 v1.5 is deterministic: the tool's signature must be the same bytes.
    const auto sign = run_tool("openssl dgst -sha256 -sign " + key + " -out " + dir.file("sig") +
                               " " + data_path);
    ASSERT_EQ(sign.exit_code, 0) << sign.output;
    EXPECT_EQ(*ours, dir.read("sig"));

    // dgst -verify wants a bare public key, so it is first extracted from the certificate.
    ASSERT_EQ(run_tool("openssl x509 -in " + cert + " -pubkey -noout -out " + dir.file("pub.pem"))
                  .exit_code,
              0);
    dir.write("ours.sig", *ours);
    const auto verify = run_tool("openssl dgst -sha256 -verify " + dir.file("pub.pem") +
                                 " -signature " + dir.file("ours.sig") + " " + data_path);
    EXPECT_EQ(verify.exit_code, 0) << verify.output;
    EXPECT_NE(verify.output.find("Verified OK"), std::string::npos);

    // The opposite direction: the tool made this signature and the library checks it against the
    // certificate.
    auto good = c::verify_signature(data, dir.read("sig"), id.certificate);
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_TRUE(*good);
}

// Pins the three outcomes of verify_signature: true, false for a well-formed signature that does
// not match, and an error when the certificate cannot be read. Callers must test the result before
// reading the bool inside it.
TEST(Crypto, MismatchedSignatureIsFalseAndBrokenCertificateAnError) {
    const auto& id = test_identity();
    const auto data = bytes_of("server secret");
    auto signature = c::sign_data(id.private_key, data);
    ASSERT_TRUE(signature);
    auto changed = *signature;
    // Flipping one bit keeps the length at 256 bytes, so the refusal comes from the content and
    // not from a size check.
    changed[100] ^= 0x01;
    auto verdict = c::verify_signature(data, changed, id.certificate);
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_FALSE(*verdict);
    // OpenSSL keeps errors in a per-thread queue. An entry left behind by the mismatch could be
    // reported later by an unrelated call.
    EXPECT_EQ(ERR_peek_error(), 0u);  // the queue was cleared
    auto other_data = c::verify_signature(bytes_of("other"), *signature, id.certificate);
    ASSERT_TRUE(other_data);
    EXPECT_FALSE(*other_data);

    PemBlock broken = id.certificate;
    // The DER header still announces the full length, so 40 bytes are a truncated certificate and
    // parsing fails.
    broken.contents.resize(40);
    // Created before the failing calls so that their events are captured.
    LogCapture log;
    auto error = c::verify_signature(data, *signature, broken);
    ASSERT_FALSE(error);
    EXPECT_FALSE(error.error().entries.empty());
    EXPECT_FALSE(c::client_signature(broken));
    PemBlock not_a_key = id.certificate;
    EXPECT_FALSE(c::sign_data(not_a_key, data));
    bool logged = false;
    // The match may be anywhere among the captured events. Level, span list, target and the single
    // field's name must all agree; the field's value is left open.
    for (const auto& e : log.events()) {
        if (e.level == pelsar::log::Level::Error &&
            e.spans == std::vector<std::string>{"verify_signature"} &&
            e.target == "tessaline_common::crypto::openssl" && e.fields.size() == 1 &&
            e.fields[0].name == "error") {
            logged = true;
        }
    }
    EXPECT_TRUE(logged) << log.all_lines();
}

TEST(ClientIdentity, CertificateReadsBackAsTheOpensslToolSeesIt) {
    TempFolder dir;
    const auto& id = test_identity();
    EXPECT_EQ(id.certificate.tag, "CERTIFICATE");
    EXPECT_EQ(id.private_key.tag, "PRIVATE KEY");
    const auto cert = dir.write("cert.pem", pem_write(id.certificate));
    const auto text = run_tool("openssl x509 -in " + cert + " -noout -text");
    ASSERT_EQ(text.exit_code, 0) << text.output;
    const std::string& out = text.output;
    // X.509 stores the version counted from zero, so version 3 appears as 0x2.
    EXPECT_NE(out.find("Version: 3 (0x2)"), std::string::npos) << out;
    EXPECT_NE(out.find("Serial Number: 0 (0x0)"), std::string::npos) << out;
    EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;
    EXPECT_NE(out.find("Exponent: 65537 (0x10001)"), std::string::npos) << out;
    EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << out;
    // Subject and issuer are checked against the same text because the certificate is self-signed.
    const std::string subject =
        "C = US, ST = CA, L = San Francisco, O = Pelsar Desktop, CN = pelsar-desktop";
    EXPECT_NE(out.find("Subject: " + subject), std::string::npos) << out;
    EXPECT_NE(out.find("Issuer: " + subject), std::string::npos) << out;
    EXPECT_EQ(out.find("X509v3 extensions"), std::string::npos) << out;

    // The ISO form gives purely numeric dates, which the expression below splits into six groups
    // for each date.
    const auto dates =
        run_tool("openssl x509 -in " + cert + " -noout -startdate -enddate -dateopt iso_8601");
    ASSERT_EQ(dates.exit_code, 0) << dates.output;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(dates.output, m,
                          std::regex("notBefore=(\\d+)-(\\d+)-(\\d+) (\\d+):(\\d+):(\\d+)Z\\s+"
                                     "notAfter=(\\d+)-(\\d+)-(\\d+) (\\d+):(\\d+):(\\d+)Z")))
        << dates.output;
    // base is the group holding the year: 1 for notBefore, 7 for notAfter. struct tm counts years
    // from 1900 and months from 0. timegm reads the fields as UTC, as the trailing Z demands;
    // mktime would shift them by the local time zone.
    const auto to_time = [&](int base) {
        std::tm tm{};
        tm.tm_year = std::stoi(m[base]) - 1900;
        tm.tm_mon = std::stoi(m[base + 1]) - 1;
        tm.tm_mday = std::stoi(m[base + 2]);
        tm.tm_hour = std::stoi(m[base + 3]);
        tm.tm_min = std::stoi(m[base + 4]);
        tm.tm_sec = std::stoi(m[base + 5]);
        return timegm(&tm);
    };
    const long span = static_cast<long>(to_time(7) - to_time(1));
    // 365 days of 86,400 seconds are 31,536,000 seconds, with one second of slack.
    EXPECT_NEAR(span, 365L * 86'400L, 1);
    // Time that passes between making the identity and this line counts against the two minutes.
    EXPECT_LE(std::labs(static_cast<long>(to_time(1) - std::time(nullptr))), 120);

    // Its own signature verifies with its own key, and the key reads as unencrypted PKCS#8.
    EXPECT_EQ(run_tool("openssl verify -CAfile " + cert + " -check_ss_sig " + cert).exit_code, 0);
    const auto key = dir.write("key.pem", pem_write(id.private_key));
    // -text_pub prints the public part alone, so a failure message does not spill the private key
    // into the test output.
    const auto key_text = run_tool("openssl pkey -in " + key + " -noout -text_pub");
    EXPECT_EQ(key_text.exit_code, 0) << key_text.output;
    EXPECT_NE(key_text.output.find("2048 bit"), std::string::npos);
    auto signature = c::client_signature(id.certificate);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 256u);
    // In a self-signed certificate there is one signature, so both accessors must return the same
    // bytes.
    EXPECT_EQ(*signature, *c::server_signature(id.certificate));
    // Looks for the first 16 hex digits, that is 8 bytes, of the private key in the description.
    EXPECT_EQ(describe(id).find(hex_lower(id.private_key.contents).substr(0, 16)),
              std::string::npos);
    EXPECT_NE(describe(id).find("private_key: <redacted>"), std::string::npos);
}

TEST(Crypto, RandomBytesFillTheBuffer) {
    std::vector<std::uint8_t> a(64), b(64);
    ASSERT_TRUE(c::random_bytes(a));
    ASSERT_TRUE(c::random_bytes(b));
    // Both buffers start zeroed, so they would compare equal if neither had been written. Two
    // random 64-byte values match by chance with a probability of 1 in 2^512.
    EXPECT_NE(a, b);
    // An empty buffer counts as success.
    EXPECT_TRUE(c::random_bytes(std::span<std::uint8_t>()));
}

TEST(Pem, WriterUsesCrLfAndWrapsAt64) {
    const auto& id = test_identity();
    const std::string text = pem_write(id.certificate);
    // The BEGIN line has 27 characters, and CR LF makes 29.
    EXPECT_EQ(text.substr(0, 29), "-----BEGIN CERTIFICATE-----\r\n");
    EXPECT_TRUE(text.ends_with("-----END CERTIFICATE-----\r\n"));
    std::size_t start = 0;
    std::size_t lines = 0;
    // Steps from one CR LF to the next. The text ends with CR LF, so start lands exactly on
    // text.size() and the loop stops. A bare LF inside a line is caught by the inner find.
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 64u);
        EXPECT_EQ(text.substr(start, end - start).find('\n'), std::string::npos);
        start = end + 2;
        ++lines;
    }
    // More than three lines means BEGIN, END and at least two body lines, so wrapping really took
    // place.
    EXPECT_GT(lines, 3u);
    auto back = pem_parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id.certificate);

    // OpenSSL's own LF form reads the same.
    TempFolder dir;
    const auto path = dir.write("cert.pem", text);
    const auto lf = run_tool("openssl x509 -in " + path);
    ASSERT_EQ(lf.exit_code, 0);
    EXPECT_EQ(lf.output.find('\r'), std::string::npos);
    auto from_lf = pem_parse(lf.output);
    ASSERT_TRUE(from_lf);
    EXPECT_EQ(from_lf->contents, id.certificate.contents);
}

TEST(Pem, HeadersAndRefusals) {
    PemBlock block{"RSA PRIVATE KEY",
                   {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC,00"}},
                   {1, 2, 3, 4, 5}};
    const std::string text = pem_write(block);
    // The blank line separates headers from the body. The five bytes 1 to 5 encode to eight
    // characters, the last being one padding sign.
    EXPECT_NE(text.find("Proc-Type: 4,ENCRYPTED\r\nDEK-Info: AES-128-CBC,00\r\n\r\nAQIDBAU=\r\n"),
              std::string::npos);
    EXPECT_EQ(pem_parse(text), block);
    EXPECT_NE(pem_debug(block).find("<redacted>"), std::string::npos);
    // AQID is the encoding of the first three bytes, so finding it would mean that the contents
    // leaked.
    EXPECT_EQ(pem_debug(block).find("AQID"), std::string::npos);
    // In order: empty text, no boundary line, no END line, an END tag that differs from BEGIN, a
    // character outside the base64 alphabet, padding before the last position, and a body whose
    // length is not a multiple of four.
    const char* bad[] = {
        "",
        "no pem here",
        "-----BEGIN CERTIFICATE-----\nAQID\n",
        "-----BEGIN CERTIFICATE-----\nAQID\n-----END KEY-----\n",
        "-----BEGIN CERTIFICATE-----\nA*ID\n-----END CERTIFICATE-----\n",
        "-----BEGIN CERTIFICATE-----\nAQ=D\n-----END CERTIFICATE-----\n",
        "-----BEGIN CERTIFICATE-----\nAQI\n-----END CERTIFICATE-----\n",
    };
    for (const char* t : bad) EXPECT_FALSE(pem_parse(t)) << t;
}
