#include "common/url.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrand {
namespace {

struct Case {
  std::string_view input;
  const char* href;    // nullptr: the parse must fail
  const char* origin;  // checked when not nullptr
};

const Case kCases[] = {
    // origins
    {"https://Example.COM:443/a", "https://example.com/a", "https://example.com"},
    {"https://example.com:8443/a?b#c", "https://example.com:8443/a?b#c", "https://example.com:8443"},
    {"http://example.com:80/", "http://example.com/", "http://example.com"},
    {"http://example.com:443/", "http://example.com:443/", "http://example.com:443"},
    {"http://[::1]:8080/", "http://[::1]:8080/", "http://[::1]:8080"},
    {"wss://h:443", "wss://h/", "wss://h"},
    {"ws://h:80/x", "ws://h/x", "ws://h"},
    {"ftp://h:21", "ftp://h/", "ftp://h"},
    {"file:///C:/x", "file:///C:/x", "null"},
    {"mailto:a@b", "mailto:a@b", "null"},
    {"javascript:alert(1)", "javascript:alert(1)", "null"},
    {"JavaScript:alert(1)", "javascript:alert(1)", "null"},
    {"sc://host:99/p", "sc://host:99/p", "null"},
    {"blob:https://example.com:443/x", "blob:https://example.com:443/x", "https://example.com"},
    {"blob:ftp://h/x", "blob:ftp://h/x", "null"},
    {"blob:d3958f5c-0777-0845-9dcf-2cb28783acaf", "blob:d3958f5c-0777-0845-9dcf-2cb28783acaf", "null"},

    // pre-processing
    {"  https://x.y/\t", "https://x.y/", "https://x.y"},
    {"\x01https://x.y/\x1f ", "https://x.y/", nullptr},
    {"ht\ntps://x", "https://x/", "https://x"},
    {"http://example\t.\norg", "http://example.org/", nullptr},
    {"http://h/a\r\nb", "http://h/ab", nullptr},

    // scheme
    {"example.com", nullptr, nullptr},
    {"", nullptr, nullptr},
    {"://x", nullptr, nullptr},
    {"1http://x", nullptr, nullptr},
    {"h!t://x", nullptr, nullptr},
    {"a+b-c.d:x", "a+b-c.d:x", "null"},
    {"HTTP://EXAMPLE.COM", "http://example.com/", "http://example.com"},

    // slashes
    {"https:\\\\x.y\\a", "https://x.y/a", "https://x.y"},
    {"http:example.com", "http://example.com/", nullptr},
    {"http:/example.com/", "http://example.com/", nullptr},
    {"http:///\\//example.com/", "http://example.com/", nullptr},
    {"http://h/\\a", "http://h//a", nullptr},

    // authority
    {"https://u:p@h/", "https://u:p@h/", "https://h"},
    {"http://user:pass@foo:21/bar;par?b#c", "http://user:pass@foo:21/bar;par?b#c", "http://foo:21"},
    {"https://test:@test", "https://test@test/", nullptr},
    {"https://:@test", "https://test/", nullptr},
    {"http://@h/", "http://h/", nullptr},
    {"http://a@b@c/", "http://a%40b@c/", "http://c"},
    {"http://a:b:c@h/", "http://a:b%3Ac@h/", nullptr},
    {"http://a b:c d@h/", "http://a%20b:c%20d@h/", nullptr},
    {"http://user@/x", nullptr, nullptr},
    {"https://example.com@evil.com/", "https://example.com@evil.com/", "https://evil.com"},
    {"https://example.com\\@evil.com/", "https://example.com/@evil.com/", "https://example.com"},
    {"https://evil.com#@example.com", "https://evil.com/#@example.com", "https://evil.com"},
    {"https://evil.com?@example.com", "https://evil.com/?@example.com", "https://evil.com"},
    {"https://evil.com%2F.example.com/", nullptr, nullptr},
    {"https://evil.com%23.example.com/", nullptr, nullptr},
    {"https://", nullptr, nullptr},
    {"http:", nullptr, nullptr},
    {"http://:80/", nullptr, nullptr},
    {"http://?x", nullptr, nullptr},

    // ports
    {"https://h:/", "https://h/", "https://h"},
    {"https://h:65535/", "https://h:65535/", "https://h:65535"},
    {"https://h:65536/", nullptr, nullptr},
    {"http://f:00000000000000/c", "http://f:0/c", nullptr},
    {"http://f:00000000000000000000080/c", "http://f/c", "http://f"},
    {"http://f:b/c", nullptr, nullptr},
    {"http://f: /c", nullptr, nullptr},
    {"http://f:+1/c", nullptr, nullptr},
    {"http://f:1:2/c", nullptr, nullptr},
    {"http://f:99999999999999999999/c", nullptr, nullptr},

    // domains
    {"HTTPS://ex%41mple.com", "https://example.com/", "https://example.com"},
    {"http://a b/", nullptr, nullptr},
    {"http://a<b/", nullptr, nullptr},
    {"http://a^b/", nullptr, nullptr},
    {"http://a|b/", nullptr, nullptr},
    {"http://a%b/", nullptr, nullptr},
    {"http://%25/", nullptr, nullptr},
    {"http://hello%00/", nullptr, nullptr},
    {"http://h\x7f/", nullptr, nullptr},
    {"http://%20/", nullptr, nullptr},
    {"http://%zz%66%a.com", nullptr, nullptr},
    {"http://%ff/", nullptr, nullptr},
    {"http://a_b.com/", "http://a_b.com/", nullptr},
    {"http://example.com./", "http://example.com./", "http://example.com."},
    {"http://09.com/", "http://09.com/", nullptr},
    {"http://www.foo\xe3\x80\x82" "bar.com", "http://www.foo.bar.com/", nullptr},
    {"http://\xef\xbc\xa7\xef\xbd\x8f.com", "http://go.com/", nullptr},
    {"https://fa\xc3\x9f.ExAmPlE/", "https://xn--fa-hia.example/", "https://xn--fa-hia.example"},
    {"http://\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd", "http://xn--6qqa088eba/", nullptr},
    {"https://ex%C3%A4mple.com/", "https://xn--exmple-cua.com/", nullptr},
    {"https://XN--EXMPLE-CUA.com/", "https://xn--exmple-cua.com/", nullptr},
    {"http://xn--/", nullptr, nullptr},
    {"http://a.b.c.xn--pokxncvks/", nullptr, nullptr},
    {"http://\xef\xbd\x81\xef\xbc\x8f" "b/", nullptr, nullptr},  // fullwidth "a/" maps to a slash
    {"http://%C2%AD/", nullptr, nullptr},                         // maps to nothing

    // IPv4
    {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://2130706433/", "http://127.0.0.1/", nullptr},
    {"http://4294967295/", "http://255.255.255.255/", nullptr},
    {"http://4294967296/", nullptr, nullptr},
    {"http://0300.0250.0.1/", "http://192.168.0.1/", nullptr},
    {"http://192.168.257/", "http://192.168.1.1/", nullptr},
    {"http://192.168.0.257/", nullptr, nullptr},
    {"http://256.0.0.1/", nullptr, nullptr},
    {"http://0x.0x.0/", "http://0.0.0.0/", nullptr},
    {"http://1.2.3.4./", "http://1.2.3.4/", nullptr},
    {"http://%30%78%63%30%2e%30%32%35%30.01", "http://192.168.0.1/", nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://999999999999/", nullptr, nullptr},
    {"http://0xffffffff1/", nullptr, nullptr},
    {"http://1..2/", nullptr, nullptr},
    {"http://1.2.3.09/", nullptr, nullptr},
    {"http://foo.09/", nullptr, nullptr},
    {"http://foo.0x4/", nullptr, nullptr},
    {"http://foo.0x/", nullptr, nullptr},
    {"http://1.2.3.4x/", "http://1.2.3.4x/", nullptr},

    // IPv6
    {"http://[1:0::]", "http://[1::]/", nullptr},
    {"http://[0:0:0:0:0:0:13.1.68.3]", "http://[::d01:4403]/", nullptr},
    {"http://[::127.0.0.1]", "http://[::7f00:1]/", nullptr},
    {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/", nullptr},
    {"http://[0:1:0:1:0:1:0:1]/", "http://[0:1:0:1:0:1:0:1]/", nullptr},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", nullptr},
    {"http://[1:0:0:2:3:0:0:4]/", "http://[1::2:3:0:0:4]/", nullptr},
    {"http://[0:0:1:0:0:0:0:0]/", "http://[0:0:1::]/", nullptr},
    {"http://[::]/", "http://[::]/", nullptr},
    {"http://[ABCD::EF]/", "http://[abcd::ef]/", nullptr},
    {"http://[0000:0000:0000:0000:0000:0000:0000:0001]/", "http://[::1]/", nullptr},
    {"http://[1::2::3]/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7]/", nullptr, nullptr},
    {"http://[::1.2.3.]/", nullptr, nullptr},
    {"http://[::1.2.3.4x]/", nullptr, nullptr},
    {"http://[::1.2.3.04]/", nullptr, nullptr},
    {"http://[::1.2.3.256]/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr, nullptr},
    {"http://[12345::]/", nullptr, nullptr},
    {"http://[:1]/", nullptr, nullptr},
    {"http://[1:]/", nullptr, nullptr},
    {"http://[]/", nullptr, nullptr},
    {"http://[::1]x/", nullptr, nullptr},
    {"http://[::1/", nullptr, nullptr},
    {"http://::1/", nullptr, nullptr},
    {"sc://[::1]/", "sc://[::1]/", "null"},
    {"sc://[x]/", nullptr, nullptr},

    // opaque hosts and paths
    {"sc://ExAmple/", "sc://ExAmple/", nullptr},
    {"sc://\xc3\xb1.test/", "sc://%C3%B1.test/", nullptr},
    {"sc://\x01/", "sc://%01/", nullptr},
    {"sc://%41/", "sc://%41/", nullptr},
    {"sc:// /", nullptr, nullptr},
    {"sc://@/", nullptr, nullptr},
    {"sc://te@s:t@/", nullptr, nullptr},
    {"sc://:/", nullptr, nullptr},
    {"sc://:12/", nullptr, nullptr},
    {"sc://h\\x", nullptr, nullptr},
    {"sc:///x", "sc:///x", nullptr},
    {"sc://h", "sc://h", nullptr},
    {"sc://h?x", "sc://h?x", nullptr},
    {"foo://///", "foo://///", nullptr},
    {"sc:\\../", "sc:\\../", nullptr},
    {"sc::a@example.net", "sc::a@example.net", nullptr},
    {"data:text/html,test#test", "data:text/html,test#test", nullptr},
    {"data:space ?query", "data:space%20?query", nullptr},
    {"data:a\xc3\xa4 b", "data:a%C3%A4 b", nullptr},
    {"javascript://%0aalert(1)", "javascript://%0aalert(1)", "null"},
    {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/", nullptr},
    {"web+demo:/..//", "web+demo:/.//", nullptr},
    {"foo:/a/../b/./c", "foo:/b/c", nullptr},
    {"foo:/", "foo:/", nullptr},

    // paths
    {"http://h/a/./b/../c", "http://h/a/c", nullptr},
    {"http://h/a/%2e%2E/b", "http://h/b", nullptr},
    {"http://h/a/.%2e", "http://h/", nullptr},
    {"http://h/a/%2e", "http://h/a/", nullptr},
    {"http://h/..", "http://h/", nullptr},
    {"http://h/../../x", "http://h/x", nullptr},
    {"http://h/a\\..\\b", "http://h/b", nullptr},
    {"http://h/...", "http://h/...", nullptr},
    {"http://h/\xc3\xa4 b", "http://h/%C3%A4%20b", nullptr},
    {"http://h/a{b}`c?d", "http://h/a%7Bb%7D%60c?d", nullptr},
    {"http://h/%zz%41", "http://h/%zz%41", nullptr},

    // query and fragment
    {"http://h?q", "http://h/?q", nullptr},
    {"http://h/?a b'c\"<>", "http://h/?a%20b%27c%22%3C%3E", nullptr},
    {"sc://h/?a'b", "sc://h/?a'b", nullptr},
    {"http://h/#a b`\"<>", "http://h/#a%20b%60%22%3C%3E", nullptr},
    {"http://h/p?q#f#g?h", "http://h/p?q#f#g?h", nullptr},
    {"http://h/?", "http://h/?", nullptr},
    {"http://h/#", "http://h/#", nullptr},

    // file
    {"file://localhost/x", "file:///x", "null"},
    {"file://LOCALHOST/x", "file:///x", nullptr},
    {"file://example.com/x", "file://example.com/x", "null"},
    {"file:c:\\foo\\bar.html", "file:///c:/foo/bar.html", nullptr},
    {"file://C|/x", "file:///C:/x", nullptr},
    {"file:///C|/x", "file:///C:/x", nullptr},
    {"file:///C:/../..", "file:///C:/", nullptr},
    {"file:///a/../..", "file:///", nullptr},
    {"file:", "file:///", nullptr},
    {"file:?q", "file:///?q", nullptr},
    {"file:/x", "file:///x", nullptr},
    {"file:\\\\h\\x", "file://h/x", nullptr},
    {"file://h:80/", nullptr, nullptr},
    {"file://u@h/", nullptr, nullptr},
    {"file://0x7f.1/x", "file://127.0.0.1/x", nullptr},

    // not UTF-8
    {"http://h/\xff", nullptr, nullptr},
    {"http://h/\xc0\xaf", nullptr, nullptr},
    {"http://h/\xed\xa0\x80", nullptr, nullptr},
    {"http://h/\xe4\xbd", nullptr, nullptr},
    // the bytes are judged as given: dropping a tab or line break must not join a character
    {"http://h/\xc3\t\xbc", nullptr, nullptr},
    {"http://b\xc3\n\xbc" "cher.example/", nullptr, nullptr},
};

TEST(Url, ParsesAndSerialisesAsTheTableSays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "input: " << std::string(c.input));
    auto url = parse_url(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
    if (c.origin != nullptr) {
      EXPECT_EQ(url->origin(), c.origin);
    }
    // A serialisation must read back as itself.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), c.href);
    EXPECT_EQ(again->origin(), url->origin());
  }
}

TEST(Url, SplitsIntoComponents) {
  auto url = parse_url("HTTPS://us%65r:p%40ss@Sub.Example.COM:8443/a/b?x=1&y#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->special());
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "sub.example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1&y");
  EXPECT_EQ(url->fragment, "frag");
}

TEST(Url, DefaultPortAndMissingPartsAreAbsent) {
  auto url = parse_url("https://h:443");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "h");
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->path, "/");
  EXPECT_FALSE(url->query.has_value());
  EXPECT_FALSE(url->fragment.has_value());

  auto empty_query = parse_url("https://h/?#");
  ASSERT_TRUE(empty_query.has_value());
  EXPECT_EQ(empty_query->query, "");
  EXPECT_EQ(empty_query->fragment, "");
}

TEST(Url, OpaquePathHasNoHost) {
  auto url = parse_url("javascript:alert(1)");
  ASSERT_TRUE(url.has_value());
  EXPECT_FALSE(url->special());
  EXPECT_FALSE(url->host.has_value());
  EXPECT_EQ(url->path, "alert(1)");

  auto mail = parse_url("mailto:a@b?subject=x");
  ASSERT_TRUE(mail.has_value());
  EXPECT_FALSE(mail->host.has_value());
  EXPECT_EQ(mail->path, "a@b");
  EXPECT_EQ(mail->query, "subject=x");
}

TEST(Url, HostsKeepTheirKind) {
  const std::pair<const char*, const char*> hosts[] = {
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://[0::1]/", "[::1]"},
      {"sc://ExAmple/", "ExAmple"},
      {"sc:///x", ""},
      {"file:///x", ""},
  };
  for (const auto& [input, host] : hosts) {
    SCOPED_TRACE(input);
    auto url = parse_url(input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, host);
  }
}

TEST(Url, NulInsideInputIsNotAHostBoundary) {
  using namespace std::string_view_literals;
  EXPECT_FALSE(parse_url("http://a\0b/"sv).has_value());
  auto url = parse_url("sc:a\0b"sv);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "sc:a%00b");
}

}  // namespace
}  // namespace ostrand
