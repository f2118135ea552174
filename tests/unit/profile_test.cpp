/*
 * Exercises an INI-style lookup through three entry points: profile_lookup over a text in memory,
 * ProfileScanner over the same text fed in pieces, and profile_string over a file. One table of
 * cases drives the first two, so whole and piecewise scanning are held to the same results. The
 * file tests write into a temporary directory and point VELKCOM_CONFIG_DIR at it for the length of
 * a test. That variable belongs to the whole process, so tests that change it must not run side by
 * side in threads.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "support/test_env.h"

namespace velk::platform {
namespace {

// The whole literal, NUL bytes included.
template <size_t N>
std::string bytes(const char (&text)[N]) {
    // N counts the terminator the compiler adds, so N - 1 drops that one byte and keeps the NULs
    // inside. Building the string from the pointer alone would stop at the first NUL: "ab\0cd" has
    // N = 6 and must give five bytes, not two.
    return std::string(text, N - 1);
}

// One text, one question and the exact buffer content wanted. out_size must lie between 1 and 79:
// the tests compare out as a terminated string, and one of them reads out[out_size] in an array of
// 80.
struct lookup_case {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    const char* default_value;
    size_t out_size;
    const char* expected;
};

// The case's name, where a test name would otherwise show its raw bytes.
void PrintTo(const lookup_case& c, std::ostream* os) {
    *os << c.name;
}

// Expected values are given after cutting: "abcdef" with out_size 4 leaves three characters and
// the terminator, "abc". Quotes go before the cut, so "\"abc\"" fits the same buffer whole. Names
// must stay distinct once their blanks have become underscores, because they turn into test names.
const lookup_case kLookupCases[] = {
    {"plain value", "[SYSTEM]\nPORT=COM3\n", "SYSTEM", "PORT", "COM1", 64, "COM3"},
    {"section and key ignore case", "[system]\nport=COM3\n", "SYSTEM", "PORT", "d", 64, "COM3"},
    {"mixed case both ways", "[SyStEm]\nPoRt=x\n", "sYsTeM", "pOrT", "d", 64, "x"},
    {"names and value trimmed", "  [ SYSTEM ]  \n\t PORT \t=  COM3  \t\n", "SYSTEM", "PORT", "d",
     64, "COM3"},
    {"inner blanks of a value kept", "[S]\nK= a  b \n", "S", "K", "d", 64, "a  b"},
    {"inner blanks of a name must match", "[MY SEC]\nK=v\n", "MY SEC", "K", "d", 64, "v"},
    {"extra inner blank is another name", "[MY  SEC]\nK=v\n", "MY SEC", "K", "d", 64, "d"},
    {"text after the bracket ignored", "[S] trailing\nK=v\n", "S", "K", "d", 64, "v"},
    {"header without bracket ignored", "[S]\n[T\nK=v\n", "S", "K", "d", 64, "v"},
    {"prefix of a section is no match", "[SYS]\nK=v\n", "SYSTEM", "K", "d", 64, "d"},
    {"longer section is no match", "[SYSTEMS]\nK=v\n", "SYSTEM", "K", "d", 64, "d"},
    {"prefix of a key is no match", "[S]\nPOR=v\n", "S", "PORT", "d", 64, "d"},
    {"comment line skipped", "[S]\n;K=no\nK=yes\n", "S", "K", "d", 64, "yes"},
    {"indented comment skipped", "[S]\n   ; K=no\nK=yes\n", "S", "K", "d", 64, "yes"},
    {"semicolon inside a value kept", "[S]\nK=a ; b\n", "S", "K", "d", 64, "a ; b"},
    {"missing section gives default", "[OTHER]\nK=v\n", "S", "K", "dflt", 64, "dflt"},
    {"missing key gives default", "[S]\nJ=v\n", "S", "K", "dflt", 64, "dflt"},
    {"key of another section not taken", "[T]\nK=t\n[S]\nJ=s\n", "S", "K", "d", 64, "d"},
    {"key before any section not taken", "K=top\n[S]\n", "S", "K", "d", 64, "d"},
    {"first key wins", "[S]\nK=one\nK=two\n", "S", "K", "d", 64, "one"},
    {"first section wins", "[S]\nK=one\n[S]\nK=two\n", "S", "K", "d", 64, "one"},
    {"later duplicate section not searched", "[S]\nJ=one\n[S]\nK=two\n", "S", "K", "d", 64, "d"},
    {"section after others found", "[A]\nK=a\n[B]\nK=b\n[S]\nK=s\n", "S", "K", "d", 64, "s"},
    {"empty value is no default", "[S]\nK=\n", "S", "K", "dflt", 64, ""},
    {"blank value is empty", "[S]\nK=   \t\n", "S", "K", "dflt", 64, ""},
    {"line without equals holds no key", "[S]\nK\nK=v\n", "S", "K", "d", 64, "v"},
    {"value up to the line end only", "[S]\nK=a=b\n", "S", "K", "d", 64, "a=b"},
    {"crlf line ends", "[S]\r\nJ=x\r\nK=COM3\r\n", "S", "K", "d", 64, "COM3"},
    {"no final line end", "[S]\nK=last", "S", "K", "d", 64, "last"},
    {"double quotes stripped", "[S]\nK=\"a b\"\n", "S", "K", "d", 64, "a b"},
    {"single quotes stripped", "[S]\nK='a b'\n", "S", "K", "d", 64, "a b"},
    {"blanks inside quotes kept", "[S]\nK= \" a \" \n", "S", "K", "d", 64, " a "},
    {"empty quotes give empty", "[S]\nK=\"\"\n", "S", "K", "d", 64, ""},
    {"lone quote kept", "[S]\nK=\"\n", "S", "K", "d", 64, "\""},
    {"unmatched quotes kept", "[S]\nK=\"a'\n", "S", "K", "d", 64, "\"a'"},
    {"only the outer quotes go", "[S]\nK=\"\"a\"\"\n", "S", "K", "d", 64, "\"a\""},
    {"value cut to the buffer", "[S]\nK=abcdef\n", "S", "K", "d", 4, "abc"},
    {"quoted value cut after stripping", "[S]\nK=\"abcdef\"\n", "S", "K", "d", 4, "abc"},
    {"quoted value that just fits", "[S]\nK=\"abc\"\n", "S", "K", "d", 4, "abc"},
    {"default cut to the buffer", "", "S", "K", "COM1", 3, "CO"},
    {"buffer of one holds the terminator", "[S]\nK=v\n", "S", "K", "d", 1, ""},
    {"empty text gives default", "", "S", "K", "dflt", 64, "dflt"},
    {"nul byte ends a value", bytes("[S]\nK=ab\0cd\n"), "S", "K", "d", 64, "ab"},
    {"nul byte in a name spoils it", bytes("[S]\nK\0=v\nK=w\n"), "S", "K", "d", 64, "w"},
    {"binary noise around the section", bytes("\xff\xfe\x01\0\x7f\n[S]\n\x80\x81=z\nK=v\n\xc3\x28"),
     "S", "K", "d", 64, "v"},
};

// Both tests on this fixture run once for each table row, so a new row is checked whole and in
// pieces without further code.
class ProfileLookup : public testing::TestWithParam<lookup_case> {};

TEST_P(ProfileLookup, FindsValueOrDefault) {
    const lookup_case& c = GetParam();
    char out[80];
    // A known fill makes a stray write visible; with uninitialised memory the check of
    // out[c.out_size] below would mean nothing.
    std::memset(out, '#', sizeof out);
    size_t n = profile_lookup(c.text.data(), c.text.size(), c.section, c.key, c.default_value, out,
                              c.out_size);
    EXPECT_STREQ(out, c.expected);
    // The count is that of the characters stored, without the terminator and after any cut: 3 for
    // "abcdef" in a buffer of 4.
    EXPECT_EQ(n, std::strlen(c.expected));
    EXPECT_EQ(out[c.out_size], '#') << "wrote past the buffer";
}

// The file lookup feeds the scanner in pieces; every way of cutting the text must agree.
TEST_P(ProfileLookup, PiecesGiveTheSameResultAsTheWholeText) {
    const lookup_case& c = GetParam();
    // Pieces of 1 put a boundary between any two bytes; the others move the boundaries about. With
    // 3, "[S]\nK=v\n" arrives as "[S]", "\nK=" and "v\n", so the key line is split before its
    // value.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
        char out[80];
        // A scanner carries its state from one feed to the next, so each piece size needs a fresh
        // one.
        ProfileScanner scanner(c.section, c.key, out, c.out_size);
        for (size_t at = 0; at < c.text.size(); at += piece) {
            // The last piece may be short: 8 bytes in pieces of 7 are fed as 7 and 1. Without the
            // min the scanner would read past the text.
            scanner.feed(c.text.data() + at, std::min(piece, c.text.size() - at));
        }
        // For an empty text the loop feeds nothing, so finish alone has to put the default into
        // the buffer.
        size_t n = scanner.finish(c.default_value);
        EXPECT_STREQ(out, c.expected) << "pieces of " << piece;
        EXPECT_EQ(n, std::strlen(c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileLookup, testing::ValuesIn(kLookupCases),
                         [](const testing::TestParamInfo<lookup_case>& info) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, hence "crlf line ends" becomes crlf_line_ends. The
                             // cast matters because isalnum is undefined for a negative char.
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// K is found and J is not, so both the value path and the default path are tried. With size 0
// there is no room even for a terminator, and the buffer must stay untouched.
TEST(ProfileLookupArguments, ZeroSizeWritesNothing) {
    char out[4] = {'#', '#', '#', '#'};
    const char text[] = "[S]\nK=v\n";
    EXPECT_EQ(profile_lookup(text, sizeof text - 1, "S", "K", "d", out, 0), 0u);
    EXPECT_EQ(profile_lookup(text, sizeof text - 1, "S", "J", "d", out, 0), 0u);
    EXPECT_EQ(out[0], '#');
}

TEST(ProfileLookupArguments, NullArgumentsGiveDefaultOrNothing) {
    char out[8];
    // The size says 5 but there is no text; it must count as empty, and the result is the length
    // of "dflt", 4.
    EXPECT_EQ(profile_lookup(nullptr, 5, "S", "K", "dflt", out, sizeof out), 4u);
    EXPECT_STREQ(out, "dflt");
    EXPECT_EQ(profile_lookup("[S]\nK=v", 7, nullptr, "K", "dflt", out, sizeof out), 4u);
    EXPECT_EQ(profile_lookup("[S]\nK=v", 7, "S", nullptr, "dflt", out, sizeof out), 4u);
    // A null default acts as an empty one: length 0 and a terminated, empty buffer.
    EXPECT_EQ(profile_lookup("", 0, "S", "K", nullptr, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(profile_lookup("[S]\nK=v", 7, "S", "K", "d", nullptr, 8), 0u);
}

TEST(ProfileLookupArguments, SizeBoundsTheTextEvenWithoutTerminator) {
    // Nine characters with no terminator after them. The size passed is 8, which ends the text
    // before 'c', so the value is "ab"; a scan that relied on a terminator would run on.
    const char text[] = {'[', 'S', ']', '\n', 'K', '=', 'a', 'b', 'c'};
    char out[8];
    EXPECT_EQ(profile_lookup(text, 8, "S", "K", "d", out, sizeof out), 2u);
    EXPECT_STREQ(out, "ab");
}

TEST(ProfileLookupLongLines, LinesFarLongerThanAnyBufferAreScannedExactly) {
    const std::string filler(100000, 'x');
    char out[64];
    // The result is copied out because every call reuses the same buffer. With 64 bytes, a long
    // value comes back as its first 63 characters; where it is quoted, the opening quote must not
    // use up one of them.
    auto lookup = [&](const std::string& text) {
        size_t n = profile_lookup(text.data(), text.size(), "S", "K", "d", out, sizeof out);
        EXPECT_EQ(n, std::strlen(out));
        return std::string(out);
    };
    // Long value, comment and key lines do not hide the key after them.
    EXPECT_EQ(lookup("[S]\nJ=" + filler + "\n;" + filler + "\n" + filler + "=v\nK=found\n"),
              "found");
    // A long header ends the section like any other.
    EXPECT_EQ(lookup("[S]\n[" + filler + "]\nK=v\n"), "d");
    // A long header can still be the section looked for.
    EXPECT_EQ(lookup("[" + filler + "]\n[S" + std::string(50000, ' ') + "]\nK=v\n"), "v");
    // A long quoted value keeps the characters after its opening quote.
    EXPECT_EQ(lookup("[S]\nK=\"" + filler + "\"\n"), filler.substr(0, 63));
}

// Sets VELKCOM_CONFIG_DIR for one test and puts back what was there.
class ConfigDir {
public:
    // Null removes the variable, while "" sets it to an empty string; the default-directory test
    // needs both states.
    explicit ConfigDir(const char* dir) {
        const char* old = getenv("VELKCOM_CONFIG_DIR");
        had_ = old != nullptr;
        // Copied into a string, since a later setenv or unsetenv may invalidate what getenv
        // returned.
        if (had_) old_ = old;
        if (dir) {
            setenv("VELKCOM_CONFIG_DIR", dir, 1);
        } else {
            unsetenv("VELKCOM_CONFIG_DIR");
        }
    }
    // Objects may be nested: each puts back what it found, and scopes end in reverse order, so the
    // outermost one restores the original state.
    ~ConfigDir() {
        if (had_) {
            setenv("VELKCOM_CONFIG_DIR", old_.c_str(), 1);
        } else {
            unsetenv("VELKCOM_CONFIG_DIR");
        }
    }

private:
    // Tells a variable that was unset from one that was set but empty; old_ is empty in both
    // cases.
    bool had_ = false;
    std::string old_;
};

class ProfileFile : public testing::Test {
protected:
    // Looks only in section S. size must not exceed the 128 bytes of out, and its default of 64
    // cuts values to 63 characters.
    std::string read(const char* file, const char* key = "K", size_t size = 64) {
        char out[128];
        size_t n = profile_string("S", key, "dflt", out, size, file);
        EXPECT_EQ(n, std::strlen(out));
        return out;
    }
    test::TempDir dir_;
    // Must stay declared after dir_: members are initialised in declaration order and this one
    // needs the path. On destruction the variable is restored before the directory object goes.
    ConfigDir env_{dir_.path().c_str()};
};

TEST_F(ProfileFile, ReadsTheFileInTheConfiguredDirectory) {
    dir_.write_file("A.INI", "[S]\r\nK = from file\r\n");
    EXPECT_EQ(read("A.INI"), "from file");
}

TEST_F(ProfileFile, MissingFileGivesDefault) {
    EXPECT_EQ(read("NONE.INI"), "dflt");
}

TEST_F(ProfileFile, EmptyFileGivesDefault) {
    dir_.write_file("E.INI", "");
    EXPECT_EQ(read("E.INI"), "dflt");
}

TEST_F(ProfileFile, NamesThatLeaveTheDirectoryAreRefused) {
    dir_.write_file("A.INI", "[S]\nK=v\n");
    std::string sub = dir_.path() + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    dir_.write_file("sub/B.INI", "[S]\nK=v\n");
    // This file exists and holds the key, so getting the default shows that the name was refused,
    // not that nothing was found.
    EXPECT_EQ(read("sub/B.INI"), "dflt");
    EXPECT_EQ(read("../A.INI"), "dflt");
    EXPECT_EQ(read("..A.INI"), "dflt");
    EXPECT_EQ(read("/etc/passwd"), "dflt");
    EXPECT_EQ(read(""), "dflt");
    EXPECT_EQ(read(nullptr), "dflt");
}

TEST_F(ProfileFile, OverlongPathGivesDefault) {
    std::string name(5000, 'n');
    EXPECT_EQ(read(name.c_str()), "dflt");
    std::string deep(5000, 'd');
    // Overrides env_ until the test ends, then puts the temporary directory back before env_
    // restores the original value.
    ConfigDir long_dir(("/" + deep).c_str());
    EXPECT_EQ(read("A.INI"), "dflt");
}

TEST_F(ProfileFile, DirectoryOrFifoIsNoFileAndNeverBlocks) {
    std::string sub = dir_.path() + "/D.INI";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(read("D.INI"), "dflt");
    std::string fifo = dir_.path() + "/F.INI";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a plain blocking open would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read("F.INI"), "dflt");
}

TEST_F(ProfileFile, LinesLongerThanTheReadBufferAreScannedExactly) {
    std::string filler(70000, 'q');
    dir_.write_file("L.INI", "[S]\nJ=" + filler + "\n" + filler + "\nK=after\n");
    EXPECT_EQ(read("L.INI"), "after");
    dir_.write_file("V.INI", "[S]\nK=" + filler + "\n");
    EXPECT_EQ(read("V.INI"), filler.substr(0, 63));
}

TEST_F(ProfileFile, BinaryFileIsScannedWithoutHarm) {
    std::string noise;
    // Since 131 is odd, the sequence passes through all 256 byte values, NUL and line ends
    // included, and is the same on every run. Each byte is 131 above the last, modulo 256, so '['
    // (91) is followed by 222 and "[S]" cannot turn up by chance.
    for (int i = 0; i < 20000; ++i) noise += static_cast<char>((i * 131 + 7) & 0xFF);
    dir_.write_file("B.INI", noise);
    EXPECT_EQ(read("B.INI"), "dflt");
    // The leading line end closes the last line of noise, so that the header starts a line of its
    // own.
    dir_.write_file("C.INI", noise + "\n[S]\nK=v\n" + noise);
    EXPECT_EQ(read("C.INI"), "v");
}

TEST(ProfileFileDefaultDir, WithoutTheVariableTheFileIsLookedUpInEtc) {
    ConfigDir unset(nullptr);
    char out[64];
    EXPECT_EQ(profile_string("S", "K", "dflt", out, sizeof out, "velk-no-such-file.ini"), 4u);
    EXPECT_STREQ(out, "dflt");
    // An empty variable is tried while unset is still alive; it finds the variable absent, removes
    // it again, and unset then restores the original.
    ConfigDir empty("");
    EXPECT_EQ(profile_string("S", "K", "dflt", out, sizeof out, "velk-no-such-file.ini"), 4u);
    EXPECT_STREQ(out, "dflt");
}

}  // namespace
}  // namespace velk::platform
