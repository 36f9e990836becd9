#include "core/privacy/redact.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "testing/secret_forms.h"
#include <nlohmann/json.hpp>

namespace tarnwick::redact {
namespace {

const Redactor& on() {
    static const Redactor r = Redactor::create(true);
    return r;
}

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

// The table of forms and look-alikes, one at a time and as one document (a
// key block without its END line must not take what follows it).
TEST(Redact, SecretFormsAndLookAlikes) {
    std::string document;
    for (const auto& f : tarnwick::testing::kSecretForms) {
        const std::string out = redact_text(on(), f.text);
        EXPECT_EQ(out.find(f.secret), std::string::npos) << f.kind << ": " << f.text << " -> " << out;
        EXPECT_EQ(redact_text(on(), out), out) << "masking twice changes nothing: " << f.text;
        document += std::string(f.text) + "\n";
    }
    for (const char* l : tarnwick::testing::kLookAlikes) {
        EXPECT_EQ(redact_text(on(), l), l);
        document += std::string(l) + "\n";
    }
    const std::string out = redact_text(on(), document);
    for (const auto& f : tarnwick::testing::kSecretForms)
        EXPECT_EQ(out.find(f.secret), std::string::npos) << "in the document: " << f.text;
    for (const char* l : tarnwick::testing::kLookAlikes)
        EXPECT_NE(out.find(std::string(l) + "\n"), std::string::npos) << "in the document: " << l;
    EXPECT_EQ(redact_text_unsieved(on(), document), out);
}

TEST(Redact, TextRules) {
    const Case cases[] = {
        {"card with blanks, Luhn ok", "pay 4111 1111 1111 1111 now", "pay [redacted card] now"},
        {"card with hyphens", "4111-1111-1111-1111", "[redacted card]"},
        {"card failing Luhn stays", "4111 1111 1111 1112", "4111 1111 1111 1112"},
        {"12 digits no candidate", "123456789012", "123456789012"},
        {"20 digits no candidate", "12345678901234567890", "12345678901234567890"},
        {"password letters only after a colon", "password: sunshine", "password: [redacted]"},
        {"password letters only in prose stays", "the password is required", "the password is required"},
        {"password with digit masked", "password:  hunter22", "password:  [redacted]"},
        {"dotted key name kept whole", "my.app.db_password=abc123!", "my.app.db_password=[redacted]"},
        {"keyword inside a long name chain", "a_b.a_b.x-secret_key_id: k3y-v4lue ok", "a_b.a_b.x-secret_key_id: [redacted] ok"},
        {"key=value in config", "DB_PASSWORD=\"s3cr3t!x\"", "DB_PASSWORD=\"[redacted]\""},
        {"cli flag", "mysql --password=Xy7hunter2 -h db", "mysql --password=[redacted] -h db"},
        {"bearer with header label, letters only", "Authorization: Bearer abcdefghijklmnopqrstuvwxyz",
         "Authorization: Bearer [redacted]"},
        {"bare bearer letters only stays", "use Bearer abcdefghijklmnopqrstuvwxyz", "use Bearer abcdefghijklmnopqrstuvwxyz"},
        {"bare bearer with digit", "use Bearer abcdefghij1klmnopqrstuvwxyz", "use Bearer [redacted]"},
        {"cvv", "CvV: 123", "CvV [redacted]"},
        {"ssn", "ssn is 123-45-6789.", "ssn is [redacted ssn]."},
        {"iban", "IBAN SE45 5000 0000 0583 9825 7466 ok", "IBAN [redacted iban] ok"},
        {"github token", "token ghp_abcdefghijklmnop1234 here", "token [redacted secret] here"},
        {"openai key needs a digit", "sk-abcdefghijklmnopqrstuv", "sk-abcdefghijklmnopqrstuv"},
        {"openai key", "key sk-proj-abc123def456ghi789jkl", "key [redacted secret]"},
        {"url password", "see https://bob:pa55word@example.com/x", "see https://bob:[redacted]@example.com/x"},
        {"slack webhook", "https://hooks.slack.com/services/T000/B000/XXXXXXXX",
         "https://hooks.slack.com/services/[redacted]"},
        {"private key without END", "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAxyzxyzxyzxyzxyz\nmore\nlines",
         "[redacted private key]"},
        {"private key block", "a\n-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\nb",
         "a\n[redacted private key]\nb"},
        {"nothing to mask, unicode", "Hej Åsa, mötet är kl 14:00 😀", "Hej Åsa, mötet är kl 14:00 😀"},
        {"unicode letters do not make a word boundary", "éghp_abcdefghijklmnop1234", "é[redacted secret]"},
    };
    for (const auto& c : cases) {
        std::string got = redact_text(on(), c.in);
        EXPECT_EQ(got, c.out) << c.name;
        EXPECT_EQ(redact_text(on(), got), got) << "idempotent: " << c.name;
    }
}

// Secrets written in the other ways people write them: each is masked, its
// label kept, and what only looks like them stays.
TEST(Redact, SecretsWrittenOtherWays) {
    const std::string ppk =
        "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: eddsa-key-20240101\nPublic-Lines: 2\n"
        "AAAAC3NzaC1lZDI1NTE5AAAAIOsAmPLePUBLICpart0123456789abcdefghijkl\nAAAA\nPrivate-Lines: 1\n"
        "AAAAIB4s3cr3tPRIVATEpart0123456789abcdefghijklmnopqrstu\nPrivate-MAC: 8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b\n";
    const Case cases[] = {
        {"AWS secret alone", "key wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY here", "key [redacted secret] here"},
        {"AWS secret after its key id", "AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
         "[redacted secret] [redacted secret]"},
        {"AWS pair with colon", "AKIAIOSFODNN7EXAMPLE:wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
         "[redacted secret]:[redacted secret]"},
        {"AWS secret without digits further along its id's line",
         "AKIAIOSFODNN7EXAMPLE - wJalrXUtnFEMIxKyMDENGxbPxRfiCYEXAMPLEKEY",
         "[redacted secret] - [redacted secret]"},
        {"AWS pair in quotes", "\"AKIAIOSFODNN7EXAMPLE\", \"wJalrXUtnFEMIxKyMDENGxbPxRfiCYEXAMPLEKEY\"",
         "\"[redacted secret]\", \"[redacted secret]\""},
        {"AWS secret before its id", "secret wJalrXUtnFEMIxKyMDENGxbPxRfiCYEXAMPLEKEY for AKIAIOSFODNN7EXAMPLE",
         "secret [redacted secret] for [redacted secret]"},
        {"AWS id with two secrets", "AKIAIOSFODNN7EXAMPLE and wJalrXUtnFEMIxKyMDENGxbPxRfiCYEXAMPLEKEY or "
         "vKalrXUtnFEMIxKyMDENGxbPxRfiCYEXAMPLEKEZ",
         "[redacted secret] and [redacted secret] or [redacted secret]"},
        {"a digit-free word on another line stays",
         "AKIAIOSFODNN7EXAMPLE\nwJalrXUtnFEMIxKyMDENGxbPxRfiCYEXAMPLEKEY",
         "[redacted secret]\nwJalrXUtnFEMIxKyMDENGxbPxRfiCYEXAMPLEKEY"},
        {"a one-case word on the id's line stays",
         "AKIAIOSFODNN7EXAMPLE abcdefghijklmnopqrstuvwxyzabcdefghijklmn",
         "[redacted secret] abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
        {"Okta token alone", "token SSWS 00QCjAl4MlV-WPXM-ABCDEFGHIJKLMNOPQRSTUVWX end", "token SSWS [redacted] end"},
        {"Okta token in a header", "Authorization: SSWS 00QCjAl4MlV-WPXM-ABCDEFGHIJKLMNOPQRSTUVWX",
         "Authorization: SSWS [redacted]"},
        {"Okta scheme in small letters", "ssws 00QCjAl4MlV-WPXM-ABCDEFGHIJKLMNOPQRSTUVWX", "ssws [redacted]"},
        {"the word SSWS alone stays", "the SSWS scheme is Okta's", "the SSWS scheme is Okta's"},
        {"git hash stays", "commit 3f786850e387550fdab836ed7e6dc881de23001b done",
         "commit 3f786850e387550fdab836ed7e6dc881de23001b done"},
        {"41 characters stay", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYx", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYx"},
        {"address / password", "login anna@example.org / Sommar2024 ok", "login anna@example.org / [redacted] ok"},
        {"address:password", "anna@example.org:hunter2", "anna@example.org:[redacted]"},
        {"address / letters", "anna@b.org / pw", "anna@b.org / [redacted]"},
        {"two addresses stay", "anna@example.org / bo@example.org", "anna@example.org / bo@example.org"},
        {"scp path stays", "scp f anna@host.example.com:/tmp/x", "scp f anna@host.example.com:/tmp/x"},
        {"git remote stays", "git@github.com:org/repo.git", "git@github.com:org/repo.git"},
        {"port in url stays", "https://bob@example.com:8080/x", "https://bob@example.com:8080/x"},
        {"password X", "password hunter2", "password [redacted]"},
        {"pass X", "wifi pass Tr0ub4dor", "wifi pass [redacted]"},
        {"PW: X", "PW: Xy7-abc", "PW: [redacted]"},
        {"my password is X", "my password is s3cret!", "my password is [redacted]"},
        {"Swedish", "L\u00f6senord: Sommar2024", "L\u00f6senord: [redacted]"},
        {"Swedish capitals", "L\u00d6SENORD: Sommar2024", "L\u00d6SENORD: [redacted]"},
        {"German", "Passwort: Geheim123", "Passwort: [redacted]"},
        {"French", "mot de passe : Secret99", "mot de passe : [redacted]"},
        {"Spanish", "contrase\u00f1a: Clave2024", "contrase\u00f1a: [redacted]"},
        {"prose pass stays", "please pass the salt", "please pass the salt"},
        {"prose password stays", "the password reset link", "the password reset link"},
        {"compass stays", "compass 1234", "compass 1234"},
        {"xml element", "<user>a</user><password>hunter2</password>", "<user>a</user><password>[redacted]</password>"},
        {"xml element with attribute", "<ns:Password type=\"x\">  letters </ns:Password>",
         "<ns:Password type=\"x\">  [redacted] </ns:Password>"},
        {"xml other element stays", "<name>hunter2</name>", "<name>hunter2</name>"},
        {"quoted -p", "mysql -u root -p'my secret' db", "mysql -u root -p[redacted] db"},
        {"double-quoted -p", "tool -p\"abc def\"", "tool -p[redacted]"},
        {"mysql -pX", "mysql -h db -u root -pS3cr3t db", "mysql -h db -u root -p[redacted] db"},
        {"mysql prompt stays", "mysql -u root -p db", "mysql -u root -p db"},
        {"mkdir -p stays", "mkdir -p build/x", "mkdir -p build/x"},
        {"sshpass", "sshpass -p hunter2 ssh host", "sshpass -p [redacted] ssh host"},
        {"sshpass quoted", "sshpass -v -p 'a b' ssh h", "sshpass -v -p [redacted] ssh h"},
        {"card in URL query", "https://shop.example/pay?card=4111111111111111&x=1",
         "https://shop.example/pay?card=[redacted card]&x=1"},
        {"card with dots", "card 4111.1111.1111.1111.", "card [redacted card]."},
        {"dotted non-card stays", "version 4111.1111.1111.1112", "version 4111.1111.1111.1112"},
        {"IBAN lowercase", "iban se4550000000058398257466 ok", "iban [redacted iban] ok"},
        {"IBAN mixed case", "De89370400440532013000", "[redacted iban]"},
        {"IBAN-like with wrong check digits stays", "se4550000000058398257467", "se4550000000058398257467"},
        {"ssn without hyphens", "ssn: 123456789", "ssn: [redacted ssn]"},
        {"social security number", "Social Security Number 123 45 6789", "Social Security Number [redacted ssn]"},
        {"nine digits without label stay", "order 123456789", "order 123456789"},
        {"PuTTY key file", "before\n" + ppk + "after", "before\n[redacted private key]\nafter"},
        {"PuTTY key on one line", "k: PuTTY-User-Key-File-2: ssh-rsa Encryption: none Private-Lines: 1 AAAA",
         "k: [redacted private key]"},
    };
    for (const auto& c : cases) {
        std::string got = redact_text(on(), c.in);
        EXPECT_EQ(got, c.out) << c.name;
        EXPECT_EQ(redact_text(on(), got), got) << "idempotent: " << c.name;
    }
    EXPECT_EQ(redact_url(on(), "https://shop.example/pay?cc=4111111111111111&n=2"),
              "https://shop.example/pay?cc=[redacted card]&n=2");
    EXPECT_EQ(redact_url(on(), "https://shop.example/pay/4111.1111.1111.1111"),
              "https://shop.example/pay/[redacted card]");
    EXPECT_EQ(redact_url(on(), "https://shop.example/item/12345?q=1"), "https://shop.example/item/12345?q=1");
}

// Secrets the earlier rules let through: labels of more languages, values
// of letters only, passphrases, values on the next line and one-time codes
// in addresses. What only looks like them stays.
TEST(Redact, LabelsOfMoreLanguagesAndLooserValues) {
    const Case cases[] = {
        {"Italian", "La password \u00e8 Tramonto42", "La password \u00e8 [redacted]"},
        {"Czech", "Heslo: Ko\u010dka2024", "Heslo: [redacted]"},
        {"Czech with its verb", "moje heslo je Kocka2024.", "moje heslo je [redacted]"},
        {"Turkish", "\u015eifre: g\u00fcne\u015f42", "\u015eifre: [redacted]"},
        {"Turkish capitals", "\u015e\u0130FRE: gunes", "\u015e\u0130FRE: [redacted]"},
        {"Russian", "\u041f\u0430\u0440\u043e\u043b\u044c: \u0441\u043e\u043b\u043d\u0446\u0435",
         "\u041f\u0430\u0440\u043e\u043b\u044c: [redacted]"},
        {"Russian capitals", "\u041f\u0410\u0420\u041e\u041b\u042c qwerty123", "\u041f\u0410\u0420\u041e\u041b\u042c [redacted]"},
        {"Japanese full-width colon", "\u30d1\u30b9\u30ef\u30fc\u30c9\uff1asakura", "\u30d1\u30b9\u30ef\u30fc\u30c9\uff1a[redacted]"},
        {"Japanese particle", "\u30d1\u30b9\u30ef\u30fc\u30c9\u306f sakura2024", "\u30d1\u30b9\u30ef\u30fc\u30c9\u306f [redacted]"},
        {"Chinese", "\u5bc6\u7801\uff1aabc123\uff0c\u8c22\u8c22", "\u5bc6\u7801\uff1a[redacted]\uff0c\u8c22\u8c22"},
        {"Chinese traditional", "\u5bc6\u78bc: tiger", "\u5bc6\u78bc: [redacted]"},
        {"Chinese particle", "\u6211\u7684\u5bc6\u7801\u662fabc123", "\u6211\u7684\u5bc6\u7801\u662f[redacted]"},
        {"Hungarian", "Jelsz\u00f3: Napsugar", "Jelsz\u00f3: [redacted]"},
        {"Korean", "\ube44\ubc00\ubc88\ud638: \ud574\ubc14\ub77c\uae30", "\ube44\ubc00\ubc88\ud638: [redacted]"},
        {"Korean particle", "\ube44\ubc00\ubc88\ud638\ub294 sunflower", "\ube44\ubc00\ubc88\ud638\ub294 [redacted]"},
        {"letters only in JSON", "{\"password\": \"sunshine\"}", "{\"password\": \"[redacted]\"}"},
        {"letters only after a name chain", "DB_PASSWORD=sunshine", "DB_PASSWORD=[redacted]"},
        {"passphrase", "passphrase: correct horse battery staple\nnext", "passphrase: [redacted]\nnext"},
        {"passphrase after a masked first word", "pass phrase = c0rrect horse battery", "pass phrase = [redacted]"},
        {"quoted password with blanks", "password: \"correct horse battery\" ok", "password: \"[redacted]\" ok"},
        {"value on the next line", "Password:\nhunter22\nSign in", "Password:\n[redacted]\nSign in"},
        {"letters on the next line", "Password:\r\n  sunshine", "Password:\r\n  [redacted]"},
        {"label alone, value with a digit", "Password\nTr0ub4dor", "Password\n[redacted]"},
        {"reset code in an address", "open https://example.com/reset?user=7&reset_code=8c1f2a9d now",
         "open https://example.com/reset?user=7&reset_code=[redacted] now"},
        {"one-time code", "https://example.com/v?otp=482913", "https://example.com/v?otp=[redacted]"},
        // Near misses.
        {"Turkish prose stays", "\u015eifremi unuttum", "\u015eifremi unuttum"},
        {"Korean cryptocurrency stays", "\uc554\ud638\ud654\ud3d0: \ube44\ud2b8\ucf54\uc778",
         "\uc554\ud638\ud654\ud3d0: \ube44\ud2b8\ucf54\uc778"},
        {"label not alone on its line stays", "Change password\nYour account", "Change password\nYour account"},
        {"label alone, a word on the next line stays", "Password\nSecurity", "Password\nSecurity"},
        {"stars stay", "Password: ********", "Password: ********"},
        {"a boarding pass stays", "Boarding pass: Gate B", "Boarding pass: Gate B"},
        {"an everyday label with a secret's marks", "wifi pass: Tr0ub4dor", "wifi pass: [redacted]"},
        {"apostrophe stays", "the password's strength isn't great", "the password's strength isn't great"},
        {"a country code stays", "https://example.com/?country_code=SE&promo_code=SUMMER",
         "https://example.com/?country_code=SE&promo_code=SUMMER"},
    };
    for (const auto& c : cases) {
        std::string got = redact_text(on(), c.in);
        EXPECT_EQ(got, c.out) << c.name;
        EXPECT_EQ(redact_text_unsieved(on(), c.in), c.out) << "unsieved: " << c.name;
        EXPECT_EQ(redact_text(on(), got), got) << "idempotent: " << c.name;
    }
    EXPECT_EQ(redact_url(on(), "https://example.com/reset?reset_code=ab12&x=1"),
              "https://example.com/reset?reset_code=[redacted]&x=1");
    EXPECT_EQ(redact_url(on(), "https://example.com/v?OTP=4829"), "https://example.com/v?OTP=[redacted]");
    EXPECT_EQ(redact_url(on(), "https://example.com/?country_code=SE"), "https://example.com/?country_code=SE");
}

TEST(Redact, DisabledChangesNothingButKeyShapeStillAnswers) {
    const Redactor off = Redactor::create(false);
    const std::string secret = "password=hunter22 4111 1111 1111 1111";
    EXPECT_EQ(redact_text(off, secret), secret);
    EXPECT_EQ(redact_url(off, "https://a:b@c/?token=xyz"), "https://a:b@c/?token=xyz");
    nlohmann::json j = {{"k", secret}};
    EXPECT_FALSE(redact_json(off, j));
    EXPECT_TRUE(contains_key_shape("ghp_abcdefghijklmnop1234"));
    EXPECT_TRUE(contains_key_shape("x sk-proj-abc123def456ghi789jkl"));
    EXPECT_FALSE(contains_key_shape("sk-abcdefghijklmnopqrstuv"));  // provider shape without a digit
    EXPECT_FALSE(contains_key_shape("just some words"));
}

// Every user of the shared forms gets the same copy, from any thread, and
// it masks as a copy of its own would.
TEST(Redact, SharedFormsAreOneCopyEach) {
    std::vector<std::thread> threads;
    std::vector<const Redactor*> seen(4, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = Redactor::shared(i % 2 == 0).get(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen[0], seen[2]);
    EXPECT_EQ(seen[1], seen[3]);
    EXPECT_NE(seen[0], seen[1]);
    ASSERT_TRUE(Redactor::shared(true)->enabled());
    ASSERT_FALSE(Redactor::shared(false)->enabled());
    const std::string secret = "password=hunter22 4111 1111 1111 1111";
    EXPECT_EQ(redact_text(*Redactor::shared(true), secret), redact_text(on(), secret));
    EXPECT_NE(redact_text(*Redactor::shared(true), secret), secret);
    EXPECT_EQ(redact_text(*Redactor::shared(false), secret), secret);
}

TEST(Redact, Urls) {
    const Case cases[] = {
        {"password and token", "https://bob:pw1@host.example:8443/p/a?token=abc&x=1#frag?token=zz",
         "https://bob:[redacted]@host.example:8443/p/a?token=[redacted]&x=1#frag?token=zz"},
        {"short code stays", "https://h/cb?code=abc123&state=9", "https://h/cb?code=abc123&state=9"},
        {"long code masked", "https://h/cb?code=abcdefghijklmnop1", "https://h/cb?code=[redacted]"},
        {"empty token stays", "https://h/?token=&a", "https://h/?token=&a"},
        {"key case-insensitive", "https://h/?API_KEY=zzz", "https://h/?API_KEY=[redacted]"},
        {"no scheme", "host/?token=abc", "host/?token=abc"},
        {"already redacted", "https://u:[redacted]@h/?token=[redacted]", "https://u:[redacted]@h/?token=[redacted]"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(on(), c.in), c.out) << c.name;
}

TEST(Redact, JsonRewritesValuesNeverNames) {
    nlohmann::json j = {{"password=hunter22", "password=hunter22"}, {"n", 5}, {"list", {"ok", "ssn 123-45-6789"}}};
    EXPECT_TRUE(redact_json(on(), j));
    EXPECT_EQ(j["password=hunter22"], "password=[redacted]");
    EXPECT_EQ(j["list"][1], "ssn [redacted ssn]");
    EXPECT_EQ(j["n"], 5);
    nlohmann::json clean = {{"a", "b"}};
    EXPECT_FALSE(redact_json(on(), clean));
}

// A text generator for the sieve's differential test: prose, secrets of every
// kind the rules know, and the near misses and odd characters that tempt a
// prefilter into skipping a rule it must run.
class SecretText {
public:
    explicit SecretText(std::uint32_t seed) : rng_(seed) {}

    std::string make(size_t pieces) {
        std::string t;
        for (size_t i = 0; i < pieces; ++i) {
            t += piece();
            t += pick(kJoins);
        }
        return t;
    }

private:
    static constexpr std::string_view kJoins[] = {" ", " ", " ", "\n", ", ", ": ", "=", "\t", " / ", "|", "",
                                                  "; ", "\r\n", "'", "\"", "(", ")", "<", ">", "[", "]"};
    static constexpr std::string_view kWords[] = {
        "the", "meeting", "about", "plan", "please", "call", "later", "report", "compass", "passage",
        "keyboard", "monkey", "secretary", "tokenized", "basically", "social", "hook", "bearer", "basic",
        "authorization", "Authorization:", "Bearer", "Basic", "password", "Password", "PASSWORD", "passwd",
        "pwd", "pass", "PW", "pw", "passphrase", "secret", "token", "api_key", "apiKey", "access-key",
        "client_secret", "credentials", "db.password", "x-secret_key_id", "a_b.a_b", "my.app.db_password",
        "L\u00f6senord", "L\u00d6SENORD", "Passwort", "Kennwort", "mot de passe", "mot\tde passe", "contrase\u00f1a",
        "wachtwoord", "adgangskode", "salasana", "senha", "has\u0142o", "HAS\u0141O", "is", "was", "ist", "my",
        "ssn", "SSN", "Social Security Number", "social security no.", "cvv", "CVC2", "iban", "IBAN",
        "ngrok", "ngrok config add-authtoken", "sshpass", "sshpass -v -p", "mysql", "mysqldump -h db -u root",
        "mariadb", "mysql -u root -pS3cret9", "mariadb -pHunter22", "-p", "-p'", "-p\"", "--password", "-secret", "--token", "--api-key", "-bearer", "mkdir -p",
        "https://", "http://bob:", "ftp://", "://", "@", "anna@example.org", "git@github.com:", "bo@b.co",
        "hooks.slack.com/services/", "discord.com/api/webhooks/123/", "hooks.zapier.com/hooks/catch/9/",
        "hook.eu1.make.com/", "x.webhook.office.com/webhookb2/", "-----BEGIN RSA PRIVATE KEY-----",
        "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", "PuTTY-User-Key-File-3: ssh-ed25519",
        "Private-MAC: 8a7b6c5d", "<password>", "</password>", "<ns:Token type=\"x\">", "</ns:Token>", "<name>",
        "KENNWORT", "CONTRASE\u00d1A", "ADGANGSKODE", "Senha", "SALASANA", "Wachtwoord", "MOT  DE\tPASSE", "cVc",
        "CVV2", "Proxy-Authorization:", "BEARER", "bAsIc", "iBaN", "PuTTY", "passcode",
        "heslo", "HESLO je", "\u015eifre", "\u015fifrem", "sifre", "\u015e\u0130FRE", "parola", "jelsz\u00f3", "JELSZAVAM",
        "\u043f\u0430\u0440\u043e\u043b\u044c", "\u041f\u0410\u0420\u041e\u041b\u042c", "\u043f\u0440\u0438\u0432\u0435\u0442",
        "\u30d1\u30b9\u30ef\u30fc\u30c9\u306f", "\u5bc6\u7801\u662f", "\u5bc6\u78bc", "\u53e3\u4ee4", "\ube44\ubc00\ubc88\ud638\ub294",
        "\uc554\ud638", "password \u00e8", "pass phrase", "Password:\n", "Password\n", "?reset_code=", "&otp=",
        "?promo_code=", "code=",
    };
    // Characters beyond ASCII, some of which caseless rules or "\d" take for
    // ASCII letters or digits.
    static constexpr std::string_view kOdd[] = {
        "\u212aey", "pa\u017f\u017fword: ", "\u017fecret=", "\u017f\u017fn ", "\u00e9", "\u00c5sa", "\u2014",
        "\u2019", "\U0001F600", "\u4f1a\u8bae", "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669",
        "\uff14\uff11\uff11\uff11", "\u0663", "DE\u0668\u0669", "\u0966\u0967\u0968",
        "1\u0662\u0663-\u0664\u0665-\u0666\u0667\u06689", "DE\u0668\u06690123456789012",
    };
    static constexpr std::string_view kKeyHeads[] = {
        "eyJ", "eyJhbGciOiJIUzI1NiJ9.", "AKIA", "ASIA", "ABSK", "ghp_", "gho_", "github_pat_", "glpat-", "xoxb-",
        "xapp-1-", "AIza", "ya29.", "GOCSPX-", "1//0", "sk_live_", "rk_test_", "whsec_", "sk_", "gsk_", "xai-",
        "r8_", "pplx-", "hf_", "api_org_", "tvly-dev-", "fc-", "lsv2_pt_", "pcsk_", "csk-", "tgp_v1_", "jina_",
        "e2b_", "bb_live_", "phx_", "sntrys_", "lin_api_", "ntn_", "sbp_", "sb_secret_", "dp.st.", "nfp_", "fo1_",
        "fm2_", "HRKU-", "rnd_", "dop_v1_", "hvs.", "tskey-auth-", "eyJhIjoi", "v1.0-", "ATATT", "npm_", "pypi-",
        "rubygems_", "dckr_pat_", "AKCp", "cmVmdGtu", "sgp_", "bkua_", "CCIPAT_", "sqp_", "PMAK-", "pul-", "pnu_",
        "dapi", "napi_", "pscale_tkn_", "NRAK-", "glc_", "glsa_", "CFPAT-", "rdme_", "figd_", "pat", "1/",
        "pat-na1-", "tfp_", "fio-u-", "sl.", "sk.eyJ", "AAAAAAAAAAAAAAAAAAAAAA", "SK", "SG.", "key-",
        "xkeysib-", "shpat_", "sq0atp-", "access_token$production$", "access-sandbox-", "pdl_live_", "rzp_live_",
        "pk_", "pk_12_", "shippo_live_", "duffel_test_", "EZAK", "FLWSECK-", "secret-live-", "ops_eyJ", "A3-",
        "AGE-SECRET-KEY-1", "LS0tLS1CRUdJTi", "sk-", "sk-proj-", "sk-ant-", "pa-", "fw_", "BSA", "secret_", "re_",
        "EAA", "IGQ", "cio", "LTAI", "12345678:AA", "Q~", "M", "N",
    };
    static constexpr std::string_view kAlphabets[] = {
        "0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "abcdefghijklmnopqrstuvwxyz0123456789_-", "0123456789",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", "0123456789 -", "0123456789.",
        "abcdefXYZ0123456789_-.:~$%=+/", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-",
    };

    template <size_t N>
    std::string_view pick(const std::string_view (&from)[N]) {
        return from[std::uniform_int_distribution<size_t>(0, N - 1)(rng_)];
    }
    size_t upto(size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng_); }

    std::string run(std::string_view alphabet, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += alphabet[upto(alphabet.size() - 1)];
        return out;
    }

    // A card number, valid or not, in groups.
    std::string card() {
        std::string digits = "4" + run("0123456789", 14);
        int sum = 0;
        for (size_t i = 0; i < digits.size(); ++i) {
            int d = digits[digits.size() - 1 - i] - '0';
            if (i % 2 == 0) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
            sum += d;
        }
        int check = (10 - sum % 10) % 10;
        if (upto(3) == 0) check = (check + 1) % 10;  // fails the Luhn test
        digits += char('0' + check);
        std::string_view sep = upto(3) == 0 ? "" : (upto(1) ? " " : (upto(1) ? "-" : "."));
        std::string out;
        for (size_t i = 0; i < digits.size(); ++i) {
            if (i && i % 4 == 0) out += sep;
            out += digits[i];
        }
        return out;
    }

    std::string piece() {
        switch (upto(9)) {
            case 0:
            case 1:
            case 2: return std::string(pick(kWords));
            case 3: return std::string(pick(kKeyHeads)) + run(pick(kAlphabets), upto(70));
            case 4: return run(pick(kAlphabets), upto(45));
            case 5: return card();
            case 6: return run("0123456789", 3) + "-" + run("0123456789", 2) + "-" + run("0123456789", 4);
            case 7: return run("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 2) + run("0123456789", 2) + run("0123456789ABCDEF ", upto(30));
            case 8: {
                // A label, a separator and a value of the shapes secrets have.
                static constexpr std::string_view kSeps[] = {" ", ": ", "=", " is ", "\t", " = \"", ":'", " / ",
                                                             "\uff1a", ":\n", "\n", ": \"", " \u00e8 "};
                return std::string(pick(kWords)) + std::string(pick(kSeps)) + run(pick(kAlphabets), 4 + upto(40));
            }
            case 9: return upto(3) == 0 ? std::string(pick(kOdd)) : run("abcdefghij0123456789!#?", upto(12));
            default: return {};
        }
    }

    std::mt19937 rng_;
};

// The sieve skips a rule only where it cannot match and runs the key rules
// over runs of key text only: its output must be byte for byte that of every
// rule run over the whole text.
TEST(Redact, SievedOutputEqualsEveryRuleOverTheWholeText) {
    SecretText gen(20261217);
    size_t changed = 0;
    for (int i = 0; i < 6'000; ++i) {
        // Mostly short texts, so that most of them lack most signs.
        const std::string in = gen.make(1 + i % 9 + (i % 10 == 0 ? i % 50 : 0));
        const std::string want = redact_text_unsieved(on(), in);
        ASSERT_EQ(redact_text(on(), in), want) << "input: " << in;
        changed += want != in;
    }
    // The generated texts do exercise the rules.
    EXPECT_GT(changed, 2'000u) << "of 6,000";

    // Access keys of the shortest lengths and of the characters the run of
    // key text must take in, each in contexts that end or cut the run.
    auto times = [](std::string_view unit, size_t n) {
        std::string out;
        while (n--) out += unit;
        return out;
    };
    const std::string hex32 = times("0f3a", 8), alnum = "Ab3dE5gH7jK9mN1pQ3sT5vW7yZ9bD1fH3kM5oR7";
    const std::string keys[] = {
        "xoxb-0123456789",
        "LTAI0123456789ab",
        "eyJ0123456789.abcdefghij",
        "access_token$production$0123456789abcdef$" + hex32,
        "1/012345678901:" + hex32,
        "123456789:AA" + alnum.substr(0, 33),
        "abc1Q~" + times("aB3_~.-", 5),
        times("A", 21) + "b3%" + alnum.substr(0, 28),
        "dp.st." + times("a.b_c-1", 5),
        "sntrys_" + times("aZ9+/=_-", 6),
        "M" + alnum.substr(0, 24) + ".a1b2c3." + alnum.substr(0, 27),
        "ABSK" + times("Ab3+/", 13) + "==",
        "glc_" + times("aB3+/=", 6),
        "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
    };
    for (const auto& key : keys) {
        for (const std::string& in : {key, "k: " + key, "(" + key + ")", key + "\u00e9", "\u00e9" + key, key + ". ",
                                      "\"" + key + "\"\n"}) {
            const std::string want = redact_text_unsieved(on(), in);
            EXPECT_NE(want, in) << "not masked at all: " << in;
            EXPECT_EQ(redact_text(on(), in), want) << "input: " << in;
        }
    }
}

// Some rules search only the stretches around their anchors ('@', "://", a
// hyphen between digits, '=' or ':' after a keyword): secrets far apart, so
// that each stretch is searched on its own, and shapes that end right at a
// stretch's edge or hold spaces beyond ASCII must come out as without the sieve.
TEST(Redact, SievedOutputEqualsEveryRuleWhenSecretsAreFarApart) {
    const std::string_view edges[] = {
        "https://bob:pa55word@example.com/x", "ftp://u:p@h", "x://:@", "a+b.c-d://u:p\u00a0w@h", "git+ssh://u:pw@h",
        "https://u\u2003x:pw@h", "https://u:p\u3000w@h", "https://u:p[w@h", "https://u:pw", "http://a:b:c@d",
        "anna@example.org:hunter2", "anna@example.org / Sommar2024", "anna@example.org\t\tpw9", "a@b.co|x",
        "a@b.co :x", "a@b.co: x", "x.y+z@mail.example.com:/tmp/x", "a@b.co:1234", "a@b.co:repo.git", "@b.co:pw",
        "a@b.co:pw\u00a0more", "a@b.co:p\u2003w", "a@b.c0:pw", "a@b.co:pw@c.de", "\u00e9a@b.co:pw",
        "123-45-6789", "a123-45-6789", "123-45-67890", "1123-45-6789", "_123-45-6789", "123-45-6789_",
        "123-45-678", "\u0661123-45-6789", "123-45-6789\u0661", "12-345-67-8901", "ssn: 123456789",
        "SSN 123 45 6789", "Social Security Number 123-45-6789", "social\tsecurity no. 123 45 6789",
        "ssn is:   123-45-6789", "xssn 123456789", "ssn 1234567890", "social security # 123456789",
        "SoCiAl  SeCuRiTy  nr.=123 456789", "ssn 12345678\u0661", "\u017f\u017fn 123456789", "ssn\u00a0123456789",
        "password=hunter22", "db.password = \"s3cr3t!x\"", "api_key: 'abc123!'", "x-secret_key_id:k3y-v4lue",
        "TOKEN\t=\tab12cd34", "pass word=abc123", "passwords: a1b2c3d4", "secretary: x1y2z3w4", "key:=abc123",
        "Kennwort: Geheim12", "the key: a1b2c3d4e5", "{\"api_key\": \"abc123!\"}", "'password' = 'abc123!'",
    };
    const std::string fill = "the quiet plan about later meetings and reports of the week ";
    std::mt19937 rng(7);
    SecretText gen(99);
    for (int i = 0; i < 1'500; ++i) {
        std::string in;
        const int pieces = 1 + i % 6;
        for (int k = 0; k < pieces; ++k) {
            // Gaps on both sides of the merging distance; none at the ends of some texts.
            if (k > 0 || i % 3) {
                std::string gap;
                while (gap.size() < 300) gap += fill;
                gap.resize(200 + rng() % 140);
                in += gap;
            }
            in += rng() % 2 ? std::string(edges[rng() % std::size(edges)]) : gen.make(1 + rng() % 3);
        }
        const std::string want = redact_text_unsieved(on(), in);
        ASSERT_EQ(redact_text(on(), in), want) << "input: " << in;
    }
    // Each edge shape on its own, alone and far from others.
    for (auto e : edges) {
        for (const std::string& in : {std::string(e), fill + std::string(e), std::string(e) + fill,
                                      fill + fill + fill + fill + fill + std::string(e) + " " + std::string(e)}) {
            ASSERT_EQ(redact_text(on(), in), redact_text_unsieved(on(), in)) << "input: " << in;
        }
    }
}

// The sieve reads a text a block of bytes at a time and jumps over what
// cannot hold the signs it looks for, and some rules are tried only where
// their labels begin: each shape, at every offset within such a block and
// with the text ending right after it, comes out as without the sieve.
TEST(Redact, SievedOutputEqualsEveryRuleAtEveryOffset) {
    const std::string shapes[] = {
        "4111 1111 1111 1111", "4111-1111-1111-1111", "4111111111111111", "4111.1111.1111.1111", "378282246310005",
        "123-45-6789", "ssn 123456789", "SE45 5000 0000 0583 9825 7466", "se4550000000058398257466",
        "DE89370400440532013000", "cvv: 123", "CvC2 9876", "password: hunter22", "PASSWORD hunter22", "Pw: Xy7-abc",
        "pwd=abc123", "KENNWORT: Geheim12", "L\u00d6SENORD: Sommar2024", "l\u00f6senordet \u00e4r Sommar24",
        "MOT  DE\tPASSE : Secret99", "CONTRASE\u00d1A: Clave2024", "Wachtwoord: geheim123", "ADGANGSKODE: hemmelig1",
        "Salasana: salainen1", "SENHA: segredo12", "HAS\u0141O: tajne123",
        "Authorization: Bearer abcdefghijklmnopqrstuvwxyz", "BASIC dXNlcjpwYXNzd29yZDEyMzQ1Njc4",
        "bEaReR abc1defghijklmnopqrstu", "Proxy-Authorization: Digest abc123def456ghi789", "xoxb-0123456789",
        "LTAI0123456789ab", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "sk-proj-abc123def456ghi789jkl",
        "xoxb-abcdefghijkl", "AKIAABCDEFGHIJKLMNOP", "glpat-abcdefghijklmnopqr", "ghp_abcdefghijklmnopABCD",
        "<password>hunter2</",
        "pa\u017f\u017fword: hunter22", "\u212aennwort: Geheim12",
        "1\u0662\u0663-\u0664\u0665-\u0666\u0667\u06689", "DE\u0668\u06690123456789012",
        "anna@example.org:hunter2", "https://bob:pa55word@example.com/x",
    };
    const std::string_view fills[] = {" ", "ab, ", "x.y-"};
    for (const auto& shape : shapes) {
        ASSERT_NE(redact_text_unsieved(on(), shape), shape) << "masks nothing: " << shape;
        for (auto fill : fills) {
            for (size_t offset = 0; offset < 17; ++offset) {
                for (size_t tail : {0, 1, 2, 3, 9}) {
                    std::string in;
                    while (in.size() < offset) in += fill;
                    in.resize(offset);
                    in += shape;
                    in.append(tail, ' ');
                    ASSERT_EQ(redact_text(on(), in), redact_text_unsieved(on(), in)) << "input: " << in;
                }
            }
        }
    }
}

// Where a rule has masked something, the places of the labels that later
// rules begin at are moved, not searched for again, except around each
// masked span: labels right before, right after and between masked spans,
// at every distance up to beyond the longest label, come out as without the sieve.
TEST(Redact, SievedOutputEqualsEveryRuleNextToMaskedSpans) {
    const std::string masked_first[] = {
        "4111 1111 1111 1111", "api_key=abc123!x", "password: hunter22", "Bearer abc1defghijklmnopqrstu",
        "https://bob:pa55word@example.com/x", "ghp_abcdefghijklmnop1234", "cvv: 123", "ssn 123-45-6789",
    };
    const std::string labelled[] = {
        "cvv 123", "CVC2: 9876", "Basic dXNlcjpwYXNzd29yZDEyMzQ1Njc4",
        "Proxy-Authorization: Digest abc123def456ghi789", "pw: Xy7-abc", "Kennwort: Geheim12", "ssn 123456789",
        "social security no. 123 45 6789", "mysql -u root -pS3cret db", "hooks.slack.com/services/T000/B000/XXXXXXXX",
        "mot de passe : Secret99", "L\u00f6senord: Sommar2024", "passwd", "x.webhook.office.com/webhookb2/abcdefgh",
    };
    const std::string fill = "the plan is due at ten and then some more words";
    for (const auto& a : masked_first) {
        for (const auto& b : labelled) {
            for (size_t gap : {0, 1, 2, 5, 17, 18, 19, 20, 40}) {
                const std::string g = gap == 0 ? "" : " " + fill.substr(0, gap - 1);
                for (const std::string& in : {a + g + b, b + g + a, a + g + b + g + a, b + g + a + g + b}) {
                    const std::string want = redact_text_unsieved(on(), in);
                    ASSERT_EQ(redact_text(on(), in), want) << "input: " << in;
                }
            }
        }
    }
}

// The number rules' "\d" takes the decimal digits of every script: a social
// security number written partly in any of them is masked as without the sieve.
TEST(Redact, DigitsOfEveryScriptReachTheNumberRules) {
    const auto digit = *Regex::compile("^\\d$");
    size_t seen = 0;
    for (char32_t cp = 0x80; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp < 0xE000) continue;
        std::string c;
        text::append_utf8(c, cp);
        if (!digit.is_match(c)) continue;
        ++seen;
        const std::string in = "no 1" + c + c + "-" + c + c + "-" + c + c + c + "9 ok";
        const std::string want = redact_text_unsieved(on(), in);
        ASSERT_NE(want, in) << "U+" << std::hex << std::uint32_t(cp);
        ASSERT_EQ(redact_text(on(), in), want) << "U+" << std::hex << std::uint32_t(cp);
    }
    EXPECT_GT(seen, 600u);
}

// A text that is not UTF-8 is still masked: the broken bytes become U+FFFD.
TEST(Redact, BrokenUtf8IsMaskedNotPassedThrough) {
    const Case cases[] = {
        {"lone continuation byte", "password: hunter22\n\x80", "password: [redacted]\n\xEF\xBF\xBD"},
        {"cut sequence before a key", "\xC3 ghp_abcdefghijklmnop1234", "\xEF\xBF\xBD [redacted secret]"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_text(on(), c.in), c.out) << c.name;
}

TEST(Redact, HostileInputsFinish) {
    // Long runs that tempt backtracking or rescanning: name chains without a
    // keyword, BEGIN lines with no body or END, digit runs, URL-like debris.
    // Each must finish (the benchmark shows they take linear time) and never
    // give up at a match limit, which would leave a secret unmasked.
    const std::string inputs[] = {
        std::string(200'000, 'a'),
        [] { std::string s; for (int i = 0; i < 40'000; ++i) s += "a_b."; return s; }(),
        "-----BEGIN PRIVATE KEY-----" + std::string(200'000, ' '),
        [] { std::string s; for (int i = 0; i < 50'000; ++i) s += "1 2-"; return s; }(),
        "password" + std::string(200'000, '='),
        [] { std::string s; for (int i = 0; i < 5'000; ++i) s += "-----BEGIN PRIVATE KEY-----\n"; return s; }(),
        [] { std::string s; for (int i = 0; i < 20'000; ++i) s += "a@b:c x://a:"; return s; }(),
        [] { std::string s; for (int i = 0; i < 4'000; ++i) s += "Plain words, a number 12345 and more. "; return s; }(),
        [] { std::string s; for (int i = 0; i < 5'000; ++i) s += "PuTTY-User-Key-File-2: x\nA: b\n"; return s; }(),
        [] { std::string s; for (int i = 0; i < 10'000; ++i) s += "mysql <password>a a@b.co:"; return s; }(),
        std::string(200'000, '@'),
        "a@" + std::string(100'000, 'b') + std::string(50'000, '.'),
        [] { std::string s; for (int i = 0; i < 20'000; ++i) s += "pass pw: ssn "; return s; }(),
    };
    for (const auto& in : inputs) {
        std::string out = redact_text(on(), in);
        EXPECT_FALSE(out.empty());
    }
    EXPECT_EQ(Regex::limit_hits(), 0u);
}

}  // namespace
}  // namespace tarnwick::redact

namespace tarnwick::redact {
namespace {

// A head cut of a long text is taken after the masking: wherever the cut
// falls (inside the label, inside the value, inside a key block), nothing
// of a secret survives it.
TEST(Redact, AHeadCutIsTakenAfterTheMasking) {
    const auto r = Redactor::create(true);
    const std::string secret = "password: Q7soakPw109x";
    const std::string lead(100, 'a');
    for (std::size_t cut = 100; cut <= 100 + secret.size() + 2; ++cut) {
        const std::string text = lead + " " + secret + " and then the rest of the note";
        const std::string head = redact_head(r, text, cut);
        EXPECT_LE(text::char_count(head), cut) << cut;
        for (std::size_t n = 4; n <= 12; ++n)
            EXPECT_EQ(head.find(std::string("Q7soakPw109x").substr(0, n)), std::string::npos) << cut << " " << head;
    }
    const std::string cards = lead + " card 4111 1111 1111 1111 password: keepme123";
    const std::string only_cards = redact_head(r, cards, 120, true);
    EXPECT_EQ(only_cards.find("4111 11"), std::string::npos) << only_cards;
    EXPECT_EQ(redact_head(r, "short text", 400), "short text");
}

}  // namespace
}  // namespace tarnwick::redact
