// Tests of the sentence record: defaults only past the end, typed reads that agree with
// classic-locale stream extraction on awkward texts (a failed read gives 0), Pop order, the
// command-word rule of the codec's filler, and the text of the Add operations.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tracker/CommunicationMessage.h"

namespace {

// Compares CommunicationMessage with two references: tables of worked values, and stream
// extraction in the classic locale. withParams builds a message from given texts;
// expectSameAsStream puts one text through the int, double and bool reads and through the matching
// stream helpers, and the larger tests feed it fixed and generated texts. The other tests cover
// Pop order, filling from parsed fields and the text that the Add operations write. The random
// generators have fixed seeds, so a failing text comes up again on the next run.
CommunicationMessage withParams(const std::vector<std::string>& params) {
    CommunicationMessage m("T", nullptr);
    for (const std::string& p : params) {
        m.AddString(p);
    }
    return m;
}

// What reading the text through a classic-locale input stream gives, a failed read as 0.
int streamInt(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    int v = 0;
    in >> v;
    // A failed extraction can still store a value: for 2147483648 it leaves INT_MAX in v. The fail
    // flag therefore decides, not v.
    return in.fail() ? 0 : v;
}

double streamDouble(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double v = 0.0;
    in >> v;
    // A text such as 1e fails as a whole, although a valid 1 stands before the exponent.
    return in.fail() ? 0.0 : v;
}

// Numeric bool reading proceeds as for a long; any integer but 0 is true.
bool streamBool(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    long v = 0;
    in >> v;
    // The range is that of long, not int: with a 64-bit long 2147483648 is read and true, while
    // 99999999999999999999 fails and is false.
    return !in.fail() && v != 0;
}

// Compares the stored bytes, because == calls 0.0 and -0.0 equal and would miss a lost sign on
// texts such as -0 or -1e-400.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string show(const std::string& text) {
    std::string out;
    // Going through unsigned char keeps the escape at two digits: byte 0xE9 gives \xe9, where a
    // negative char would print as ffffffe9. Only the first 40 bytes are shown, so the texts of
    // thousands of digits stay readable in a trace.
    for (unsigned char c : text.substr(0, 40)) {
        if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return "'" + out +
           (text.size() > 40 ? "...' (" + std::to_string(text.size()) + " bytes)" : "'");
}

void expectSameAsStream(const std::string& text) {
    SCOPED_TRACE(show(text));
    CommunicationMessage m = withParams({text});
    // Index 0 exists, so the default must not appear. The defaults passed here, -77, -77.0 and
    // true, differ from the 0 or false of a failed read, so a wrong fallback on unreadable text
    // shows.
    EXPECT_EQ(m.GetInt(0, -77), streamInt(text));
    const double got = m.GetDouble(0, -77.0);
    const double want = streamDouble(text);
    EXPECT_TRUE(sameBits(got, want)) << got << " vs " << want;
    // Texts that spell true or false in any case are taken before the numeric reading.
    std::string lower = text;
    for (char& c : lower) {
        // tolower is undefined for negative values other than EOF, and a high byte is negative
        // where char is signed; hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // For the word true the stream helper fails and gives false, so a comparison would reject the
    // right answer. A text like " true", with its blank, is not one of the two words and is still
    // compared.
    if (lower != "true" && lower != "false") {
        EXPECT_EQ(m.GetBool(0, true), streamBool(text));
    }
}

TEST(CommunicationMessage, DefaultOnlyPastTheEndZeroForUnreadableText) {
    // The empty text is a parameter too, so indices 0 and 1 exist and 2 is the first one past the
    // end.
    CommunicationMessage m = withParams({"abc", ""});
    // Inside the list: unreadable text reads as zero, never as the default.
    for (unsigned int i : {0u, 1u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m.GetInt(i, 9), 0);
        EXPECT_EQ(m.GetDouble(i, 9.5), 0.0);
        EXPECT_FALSE(m.GetBool(i, true));
    }
    EXPECT_EQ(m.GetString(1, "d"), "");
    // At and past the end: the default, whatever it is.
    for (unsigned int i : {2u, 3u, 4000000000u}) {
        // 4000000000 is above INT_MAX: an index converted to a 32-bit signed int would turn
        // negative and could pass a check against the size.
        SCOPED_TRACE(i);
        EXPECT_EQ(m.GetInt(i, 9), 9);
        EXPECT_EQ(m.GetDouble(i, 9.5), 9.5);
        // Both defaults are tried, because a read that returned a fixed value past the end would
        // match one of them.
        EXPECT_TRUE(m.GetBool(i, true));
        EXPECT_FALSE(m.GetBool(i, false));
        EXPECT_EQ(m.GetString(i, "d"), "d");
    }
}

TEST(CommunicationMessage, NumbersReadAsWorkedOut) {
    struct Case {
        const char* legend;
        std::string text;
        // The two expected values part where the int reader stops earlier: in 1e400 it stops at
        // the e and gives 1, while the double takes in the exponent, overflows and gives 0.
        int asInt;
        double asDouble;
    };
    const std::vector<Case> cases = {
        {"digits then letters stop at the letter", "12abc", 12, 12.0},
        {"an int stops at the point", "3.9", 3, 3.9},
        {"no hex: reading stops at the x", "0x1F", 0, 0.0},
        {"leading white space is skipped", " \t\n7", 7, 7.0},
        {"sign then zeros", "\t-0012", -12, -12.0},
        {"two signs", "+-1", 0, 0.0},
        {"int range ends at 2^31-1", "2147483647", INT_MAX, 2147483647.0},
        {"one past the int range fails", "2147483648", 0, 2147483648.0},
        {"the most negative int", "-2147483648", INT_MIN, -2147483648.0},
        {"one below it fails", "-2147483649", 0, -2147483649.0},
        {"past long range", "99999999999999999999", 0, 1e20},
        {"double overflow fails", "1e400", 1, 0.0},
        {"double underflow reads as zero", "1e-400", 1, 0.0},
        {"no leading digit before the point", ".5", 0, 0.5},
        {"trailing point", "5.", 5, 5.0},
        {"exponent with sign", "-2e3", -2, -2000.0},
        {"an exponent without digits fails the whole double", "1e", 1, 0.0},
        {"exponent sign without digits", "1e+", 1, 0.0},
        {"a second point ends the double", "1.5.3", 1, 1.5},
        {"units after the number", "12px", 12, 12.0},
        {"words are not numbers", "nan", 0, 0.0},
        {"nor is infinity", "inf", 0, 0.0},
        {"a lone sign", "-", 0, 0.0},
        {"white space only", "  ", 0, 0.0},
        {"empty", "", 0, 0.0},
        {"zero byte ends the number",
         std::string("7\0"
                     "5",
                     3),
         7, 7.0},
        {"zero byte first",
         std::string("\0"
                     "5",
                     2),
         0, 0.0},
        {"white space after the sign is not skipped", "- 5", 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        CommunicationMessage m = withParams({c.text});
        EXPECT_EQ(m.GetInt(0, -1), c.asInt);
        EXPECT_DOUBLE_EQ(m.GetDouble(0, -1.0), c.asDouble);
        // EXPECT_DOUBLE_EQ tolerates a few units in the last place; this call then demands the
        // very bits that the stream gives.
        expectSameAsStream(c.text);
    }
}

// The typed reads skip the stream for speed; on every text they must give what it gives.
TEST(CommunicationMessage, TypedReadsMatchStreamExtraction) {
    // Alone, these digits overflow a double. Behind "0." they are an ordinary fraction, and with
    // e-5000 they come back to about 0.78, so a reader may not give up before it has seen the
    // exponent.
    const std::string longDigits(5000, '7');
    // No results are listed, since the stream supplies them. Several entries sit on either side of
    // a limit: 9223372036854775807 and the next integer around the end of a 64-bit long,
    // 9007199254740992 (2^53) and the next integer, which a double cannot hold, and
    // 1.7976931348623157e308, the largest double, beside a text that overflows.
    const std::vector<std::string> tricky = {
        "0",
        "-0",
        "+0",
        "-0.0",
        "00000000000000000000000000001",
        "1e5e3",
        "1.e5",
        "0.e5",
        ".e5",
        ".",
        "-.",
        "+.5",
        "-.5e-2",
        "1E5",
        "1e-5",
        "1e+05x",
        "1e.5",
        "9e307",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "-1e400",
        "1e-310",
        "-1e-310",
        "2.4703282292062328e-324",
        "2.4703282292062327e-324",
        "-2e-324",
        "4.9e-324",
        "1e99999999999999999999",
        "1e-99999999999999999999",
        "-9223372036854775808",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775809",
        "0.1",
        "0.30000000000000004",
        "123456789012345678901234567890",
        "\v\f\r 42",
        "\x85"
        "5",
        "\xA0"
        "5",
        "5\xE9",
        "\xFF",
        "true",
        "TRUE",
        "False",
        " true",
        "yes",
        "2",
        "-1",
        "0001",
        "0x",
        "0X10",
        "1,5",
        "1_000",
        longDigits,
        "0." + longDigits,
        longDigits + "e-5000",
        "1" + std::string(400, '0'),
        "0." + std::string(400, '0') + "1",
        "1" + std::string(320, '0') + "e-330",
        std::string(3000, ' ') + "8",
        // Plain decimals around the limits of an exact quotient of digits and a power of ten.
        "-0.00",
        "479.99",
        "5.",
        "-5.",
        "-",
        "1.5.",
        "9007199254740992",
        "9007199254740993",
        "900719925474099.3",
        "90071992547409.93",
        "0.0000000000000000000001",
        "0.00000000000000000000001",
        "-0.000000000000000000001",
        "12345678901234567890.12",
        "0.1000000000000000055511151231257827",
    };
    for (const std::string& text : tricky) {
        expectSameAsStream(text);
    }

    // Generated plain decimals, the tracker's own form: up to 17 integer digits and 12 decimals.
    std::mt19937 decimals(11);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> integerDigits(1, 17);
    std::uniform_int_distribution<int> fractionDigits(0, 12);
    for (int i = 0; i < 20000; ++i) {
        // Signs alternate. With up to 17 + 12 = 29 digits a text can carry far more than a double
        // holds, so exact and rounded conversions both come up, as do leading zeros.
        std::string text = i % 2 == 0 ? "" : "-";
        for (int n = integerDigits(decimals); n > 0; --n) {
            text += static_cast<char>('0' + digit(decimals));
        }
        const int fraction = fractionDigits(decimals);
        // The point is written only with decimals behind it; a trailing point is covered by 5. and
        // -5. in the fixed list.
        if (fraction > 0) {
            text += '.';
            for (int n = fraction; n > 0; --n) {
                text += static_cast<char>('0' + digit(decimals));
            }
        }
        expectSameAsStream(text);
    }

    // Generated texts from the characters that matter to a number reader.
    std::mt19937 rng(7);
    // Repeated characters raise their odds: of the 29, four are 0, four are signs and three are e
    // or E, so signs and exponents often land in odd places.
    const std::string alphabet = "0123456789000+-+-..eeEx  \t\nab";
    std::uniform_int_distribution<int> length(0, 14);
    // Both bounds of the distribution are inclusive, hence the size minus one.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(alphabet.size()) - 1);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int k = length(rng); k > 0; --k) {
            text += alphabet[pick(rng)];
        }
        expectSameAsStream(text);
        // Ends at the first failing text, so that one fault does not fill the log with thousands
        // of reports. HasFailure looks at the whole test, so a failure in the loops above also
        // ends this one after its first text.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

TEST(CommunicationMessage, BoolReadsWordsThenIntegers) {
    struct Case {
        const char* legend;
        std::string text;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"lower-case word", "true", true},
        {"upper-case word", "TRUE", true},
        {"mixed case", "True", true},
        {"false in upper case", "FALSE", false},
        {"zero", "0", false},
        {"one", "1", true},
        {"any other integer", "7", true},
        {"negative integer", "-1", true},
        {"beyond int but inside long", "2147483648", true},
        {"beyond long: a failed read", "99999999999999999999", false},
        {"a blank before the word", " true", false},
        {"another word", "yes", false},
        {"letters", "abc", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        CommunicationMessage m = withParams({c.text});
        // The default is the opposite of the expected value, so a read that wrongly falls back to
        // it cannot pass.
        EXPECT_EQ(m.GetBool(0, !c.expected), c.expected);
    }
}

TEST(CommunicationMessage, PopsReadInOrderAndAdvancePastTheEnd) {
    CommunicationMessage m = withParams({"4", "5"});
    EXPECT_EQ(m.PopInt(-1), 4);
    EXPECT_EQ(m.PopInt(-1), 5);
    EXPECT_EQ(m.PopInt(-1), -1);
    // The third Pop advanced too: the next one reads index 3, past the end.
    m.AddString("6");
    m.AddString("7");
    // The new parameters took indices 2 and 3. Had the Pop past the end stayed at index 2, this
    // one would give 6.
    EXPECT_EQ(m.PopString("d"), "7");

    // Pops of different types move one common position: they read indices 0, 1 and 2, and the last
    // one, at index 3, gets its default.
    CommunicationMessage mixed = withParams({"2.5", "x", "true"});
    EXPECT_EQ(mixed.PopDouble(-1.0), 2.5);
    EXPECT_EQ(mixed.PopString("d"), "x");
    EXPECT_TRUE(mixed.PopBool(false));
    EXPECT_FALSE(mixed.PopBool(false));
}

TEST(CommunicationMessage, ParsedArgumentsFillTheCommandFirst) {
    struct Case {
        const char* legend;
        std::vector<std::string> fields;
        std::string command;
        std::vector<std::string> params;
    };
    // A field goes to the command while the command is still empty, and to the parameters from
    // then on. So the empty field before A leaves no trace, while the one after 1 is kept as a
    // parameter.
    const std::vector<Case> cases = {
        {"plain sentence", {"A", "1", ""}, "A", {"1", ""}},
        {"empty first field", {"", "A", "B"}, "A", {"B"}},
        {"two empty fields", {"", "", "X"}, "X", {}},
        {"only empty fields", {"", ""}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        CommunicationMessage m("", nullptr);
        for (const std::string& f : c.fields) {
            EXPECT_TRUE(m.AddParsedArgument(f));
        }
        EXPECT_EQ(m.mCommand, c.command);
        EXPECT_EQ(m.mParameters, c.params);
    }
}

// A message refilled for sentence after sentence holds exactly the fields of the last one, however
// many the one before had, with its pops starting again at the first parameter.
TEST(CommunicationMessage, RefilledMessageHoldsOnlyTheNewSentence) {
    // The parameter counts run 3, 1, 0, 4, 3, so both shrinking and growing refills occur, and a
    // parameter left over from a longer sentence would show.
    const std::vector<std::vector<std::string>> sentences = {
        {"PARTICLE", "3", "120.50", "80.25"},
        {"FRAMENUMBER", "7"},
        {"STEP_STOP"},
        {"", "PARTICLE", "4", "a parameter longer than any short string holds", "9", "extra"},
        {"PARTICLE", "5", "1", "2"},
    };
    CommunicationMessage m("", nullptr);
    for (const std::vector<std::string>& fields : sentences) {
        // The remainder picks the second field, or the first one again for the single-field
        // STEP_STOP, where index 1 would be out of range.
        SCOPED_TRACE(fields[0] + fields[1 % fields.size()]);
        m.BeginParsedArguments();
        for (const std::string& f : fields) {
            // Fills by pointer and length, while the fresh message below takes whole strings, so
            // the two ways of adding are checked against each other too.
            m.AddParsedArgument(f.data(), f.size());
        }
        m.EndParsedArguments();
        CommunicationMessage fresh("", nullptr);
        for (const std::string& f : fields) {
            fresh.AddParsedArgument(f);
        }
        EXPECT_EQ(m.mCommand, fresh.mCommand);
        EXPECT_EQ(m.mParameters, fresh.mParameters);
        // This Pop also moves the position of m off 0, so the next round agrees with its fresh
        // message only if the refill starts the position over.
        EXPECT_EQ(m.PopString("none"), fresh.PopString("none"));
        EXPECT_EQ(m.mInReplyTo, nullptr);
    }
}

TEST(CommunicationMessage, AddsWriteStreamText) {
    CommunicationMessage m("X", nullptr);
    EXPECT_EQ(m.mInReplyTo, nullptr);
    EXPECT_TRUE(m.AddInt(-42));
    // INT_MIN has no positive int counterpart, so a writer that negated the value before taking
    // its digits would overflow.
    EXPECT_TRUE(m.AddInt(INT_MIN));
    EXPECT_TRUE(m.AddDouble(3.14159265));  // six significant digits
    EXPECT_TRUE(m.AddDouble(0.5));
    EXPECT_TRUE(m.AddDouble(100.0));
    EXPECT_TRUE(m.AddDouble(1234567.0));  // seven digits need the exponent form
    EXPECT_TRUE(m.AddBool(true));
    EXPECT_TRUE(m.AddBool(false));
    EXPECT_TRUE(m.AddString("a b"));
    // One comparison covers order and text together. The bools appear as the words true and false,
    // not as 1 and 0, and the blank in "a b" is kept as it is.
    EXPECT_EQ(m.mParameters,
              (std::vector<std::string>{"-42", "-2147483648", "3.14159", "0.5", "100",
                                        "1.23457e+06", "true", "false", "a b"}));
    // The reply refers to the original by address, not by copy; m is declared first and so
    // outlives reply.
    CommunicationMessage reply("R", &m);
    EXPECT_EQ(reply.mInReplyTo, &m);
    EXPECT_EQ(reply.mCommand, "R");
}

}  // namespace
