// Web addresses: a table of parsing cases with the expected results, checked a second time
// against Node's WHATWG URL, and the rule for opening links from entries.
#include "util/url.hpp"

#include <gtest/gtest.h>

#include "child_process.hpp"
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace kelvara {
namespace {

struct UrlCase {
    const char* input;
    std::optional<std::string> href;  // absent: refused
};

const std::vector<UrlCase> kCases = {
    {"https://Example.COM/a/b?x=1#f", "https://example.com/a/b?x=1#f"},
    {"HTTP://example.com:80/", "http://example.com/"},
    {"https://example.com:443", "https://example.com/"},
    {"https://example.com:08443/x", "https://example.com:8443/x"},
    {"https://example.com:/x", "https://example.com/x"},
    {"https://0x7f.1/", "https://127.0.0.1/"},
    {"http://0300.0250.0.1/", "http://192.168.0.1/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://4294967296/", std::nullopt},
    {"http://192.168.0.257/", std::nullopt},
    {"https://1.2.3.4.5/", std::nullopt},
    {"https://foo.123/", std::nullopt},
    {"https://a.b.0x/", std::nullopt},
    {"https://[2001:DB8::1]/", "https://[2001:db8::1]/"},
    {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
    {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
    {"https://[0:0:0:0:0:0:0:1]:8080/", "https://[::1]:8080/"},
    {"https://[::1", std::nullopt},
    {"https://[1::2::3]/", std::nullopt},
    {"https://bücher.de/", "https://xn--bcher-kva.de/"},
    {"https://BÜCHER.de", "https://xn--bcher-kva.de/"},
    {"https://faß.de/", "https://xn--fa-hia.de/"},
    {"https://xn--bcher-kva.de/", "https://xn--bcher-kva.de/"},
    {"https://example\xE3\x80\x82" "com/", "https://example.com/"},
    {"https://a\xEF\xBC\xA0" "b.com/", std::nullopt},
    {"https://ex%41mple.com/", "https://example.com/"},
    {"https://example.com./", "https://example.com./"},
    {"https://user:pass@example.com/", "https://user:pass@example.com/"},
    {"https://user@example.com", "https://user@example.com/"},
    {"https://@example.com", "https://example.com/"},
    {"https://a@b@example.com/", "https://a%40b@example.com/"},
    {"https:example.com", "https://example.com/"},
    {"https:\\\\example.com\\a\\..\\b", "https://example.com/b"},
    {"https://example.com/a/./b/../c", "https://example.com/a/c"},
    {"https://example.com/%2e%2E/x/.", "https://example.com/x/"},
    {"https://example.com/ä ö?q=ü 'x'#f g", "https://example.com/%C3%A4%20%C3%B6?q=%C3%BC%20%27x%27#f%20g"},
    {"  https://example.com/\t\n ", "https://example.com/"},
    {"https://exa mple.com", std::nullopt},
    {"https://example.com:99999", std::nullopt},
    {"https://example.com:8o", std::nullopt},
    {"https:///", std::nullopt},
    {"https://user@", std::nullopt},
    {"ftp://example.com", std::nullopt},
    {"example.com", std::nullopt},
};

TEST(UrlTest, ParsesAsBrowsersDo) {
    for (const auto& c : kCases) {
        auto url = parse_web_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url) << c.input << " → " << (url ? url->href() : "");
            continue;
        }
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->href(), *c.href) << c.input;
    }
    auto url = parse_web_url("https://User:Pw@Example.com:8443/p");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->has_credentials());
    EXPECT_EQ(url->origin(), "https://example.com:8443");
}

using test::ProgramRun;
using test::run_tool;

// Node's URL class is a second, independent reading of the same standard.
TEST(UrlTest, AgreesWithNode) {
    test::TempDir dir;
    nlohmann::json inputs = nlohmann::json::array();
    for (const auto& c : kCases) inputs.push_back(c.input);
    test::write_file(dir / "cases.json", inputs.dump());
    test::write_file(dir / "parse.js", R"JS(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
console.log(JSON.stringify(cases.map((input) => {
  try {
    const u = new URL(input);
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
    return { href: u.href, host: u.hostname, origin: u.origin, credentials: u.username !== '' || u.password !== '' };
  } catch (e) { return null; }
})));
)JS");
    const ProgramRun node = run_tool({"node", (dir / "parse.js").string(), (dir / "cases.json").string()});
    ASSERT_TRUE(node.started) << "node could not be started; scripts/setup-deps installs it";
    const auto answers = nlohmann::json::parse(node.output, nullptr, false);
    ASSERT_TRUE(answers.is_array()) << node.output;
    ASSERT_EQ(answers.size(), kCases.size());
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        const auto& answer = answers[i];
        auto url = parse_web_url(kCases[i].input);
        if (answer.is_null()) {
            EXPECT_FALSE(url) << kCases[i].input;
            continue;
        }
        ASSERT_TRUE(url) << kCases[i].input << ": " << url.error();
        EXPECT_EQ(url->href(), answer["href"].get<std::string>()) << kCases[i].input;
        EXPECT_EQ(url->host, answer["host"].get<std::string>()) << kCases[i].input;
        EXPECT_EQ(url->origin(), answer["origin"].get<std::string>()) << kCases[i].input;
        EXPECT_EQ(url->has_credentials(), answer["credentials"].get<bool>()) << kCases[i].input;
    }
}

TEST(UrlTest, LinksOpenOnlyPlainWebAddresses) {
    const struct {
        const char* text;
        std::optional<std::string> opened;
    } cases[] = {
        {"example.com", "https://example.com/"},
        {"  www.Example.com/login ", "https://www.example.com/login"},
        {"http://example.com", "http://example.com/"},
        {"ftp://example.com", std::nullopt},
        {"https://user:pass@example.com", std::nullopt},
        {"user@example.com", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(openable_link_url(c.text), c.opened) << c.text;
}

}  // namespace
}  // namespace kelvara
