// The language choice depends on the process environment and is made once
// per process, so each case runs the probe program as a child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/process.hpp"

namespace {

namespace ts = testing_support;

// Both catalogs define "hello", but each also has one message of its own, and "path" exists only
// in en. The output therefore shows which catalog answered.
const std::string en_ftl = "hello = Hello\nonly_en = Only English\npath = Path {$path}\n";
const std::string ru_ftl = "hello = \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\nonly_ru = Only Russian\n";
const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs the probe with an empty environment plus only the listed variables, so the parent's locale
// cannot leak in. A non-zero exit, such as a usage error, fails the case and shows the child's
// stderr.
ts::ProcessResult probe(const Env& env, const std::vector<std::string>& args) {
    ts::ProcessOptions o;
    o.clear_env = true;
    o.env = env;
    o.timeout_seconds = 30;
    ts::ProcessResult r = ts::run_process(PHRASEBOOK_PROBE, args, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
}

// The expected output starts with one "ok" line per registration, then the looked-up text.
std::vector<std::string> register_en_ru_and_get(const std::string& key) {
    return {"add", "en", en_ftl, "add", "ru", ru_ftl, "get", key};
}

struct ChoiceCase {
    const char* name;
    Env env;
    std::string expected;
};

class LanguageChoice : public ::testing::TestWithParam<ChoiceCase> {};

// stderr must stay empty, because a lookup that resolves fully writes nothing there.
TEST_P(LanguageChoice, PicksTheCatalogOfTheEnvironment) {
    const ChoiceCase& c = GetParam();
    const auto r = probe(c.env, register_en_ru_and_get("hello"));
    EXPECT_EQ(r.out, "ok\nok\n" + c.expected + "\n");
    EXPECT_EQ(r.err, "");
}

// The cases fix the precedence: HTTP_ACCEPT_LANGUAGE over LC_ALL over LANG. An empty LC_ALL is
// skipped, LC_MESSAGES is ignored, and an environment naming no registered language (de, C, none)
// ends on English. Accept-Language entries count by q weight: in "en;q=0.5, ru", ru has the
// implicit weight 1 and wins.
INSTANTIATE_TEST_SUITE_P(
    Phrasebook, LanguageChoice,
    ::testing::Values(
        ChoiceCase{"LangRussian", {{"LANG", "ru_RU.UTF-8"}}, privet},
        ChoiceCase{"LangGerman", {{"LANG", "de_DE.UTF-8"}}, "Hello"}, ChoiceCase{"LangC", {{"LANG", "C"}}, "Hello"},
        ChoiceCase{"NoLocaleVariables", {}, "Hello"},
        ChoiceCase{"LcAllWinsOverLang", {{"LC_ALL", "ru_RU.UTF-8"}, {"LANG", "en_US.UTF-8"}}, privet},
        ChoiceCase{"LcAllEnglishWinsOverRussianLang", {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, "Hello"},
        ChoiceCase{"EmptyLcAllCountsAsUnset", {{"LC_ALL", ""}, {"LANG", "ru_RU.UTF-8"}}, privet},
        ChoiceCase{"AcceptLanguageWins",
                   {{"HTTP_ACCEPT_LANGUAGE", "ru-RU,ru;q=0.9,en;q=0.8"}, {"LC_ALL", "en_US.UTF-8"}},
                   privet},
        ChoiceCase{"AcceptLanguageByWeight", {{"HTTP_ACCEPT_LANGUAGE", "en;q=0.5, ru"}}, privet},
        ChoiceCase{"LanguageOnly", {{"LANG", "ru"}}, privet},
        ChoiceCase{"LcMessagesIsNotConsulted", {{"LC_MESSAGES", "ru_RU.UTF-8"}}, "Hello"},
        ChoiceCase{"CyrillicLetters", {{"LANG", "\xD1\x80\xD1\x83_RU.UTF-8"}}, "Hello"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With only "ru" registered, an environment that matches nothing still gets ru.
TEST(LanguageChoice, OnlyRegisteredLanguageIsUsedWhenNothingMatches) {
    const auto r = probe({{"LANG", "C"}}, {"add", "ru", ru_ftl, "get", "hello"});
    EXPECT_EQ(r.out, "ok\n" + privet + "\n");
}

TEST(LanguageChoice, EnglishIsPreferredOverTheFirstRegisteredLanguage) {
    const auto r = probe({{"LANG", "de_DE.UTF-8"}}, {"add", "ru", ru_ftl, "add", "en", en_ftl, "get", "hello"});
    EXPECT_EQ(r.out, "ok\nok\nHello\n");
}

// The first get sees no catalog, returns ": {hello}" with an empty tag and leaves the choice open,
// so the later get still picks ru.
TEST(LanguageChoice, ALookupBeforeRegistrationChoosesNothing) {
    const auto r =
        probe({{"LANG", "ru_RU.UTF-8"}}, {"get", "hello", "add", "en", en_ftl, "add", "ru", ru_ftl, "get", "hello"});
    EXPECT_EQ(r.out, ": {hello}\nok\nok\n" + privet + "\n");
}

// The first lookup chooses en, the only catalog then, although LANG says de. Later setenv calls
// and a registered de catalog do not change that choice.
TEST(LanguageChoice, IsFixedForTheLifeOfTheProcess) {
    const auto r =
        probe({{"LANG", "de_DE.UTF-8"}}, {"add", "en", en_ftl, "get", "hello",
                                          // neither a new environment nor new catalogs change it
                                          "setenv", "LANG", "ru_RU.UTF-8", "setenv", "LC_ALL", "ru_RU.UTF-8", "add",
                                          "ru", ru_ftl, "add", "de", "hello = Hallo\n", "get", "hello"});
    EXPECT_EQ(r.out, "ok\nHello\nok\nok\nHello\n");
}

// Keys missing from the chosen catalog are taken from other registered languages. A key found
// nowhere gives the fallback text, prefixed with the chosen tag.
TEST(LanguageChoice, MissingMessagesFallBackToOtherLanguages) {
    const auto r = probe({{"LANG", "ru_RU.UTF-8"}}, {"add", "en", en_ftl, "add", "ru", ru_ftl, "get", "only_en", "get",
                                                     "only_ru", "get", "missing"});
    EXPECT_EQ(r.out, "ok\nok\nOnly English\nOnly Russian\nru: {missing}\n");
}

// The plain "get path" resolves from en while ru is chosen, yet the error line names ru. The
// unresolved placeable stays in the output text.
TEST(LanguageChoice, MissingArgumentLeavesThePlaceholderAndWritesOneErrorLine) {
    const auto r = probe({{"LANG", "ru_RU.UTF-8"}}, {"add", "en", en_ftl, "add", "ru", ru_ftl, "get", "path",
                                                     "get-with", "path", "path", "/srv/data"});
    EXPECT_EQ(r.out, "ok\nok\nPath {$path}\nPath /srv/data\n");
    EXPECT_EQ(r.err,
              "Error formatting string, language: ru, string_id: path, errors: [\n"
              "    UnknownVariable { id: \"$path\" },\n"
              "]\n");
}

// The refused text is reported with its byte span (6, 7) and registers nothing, so the first get
// gives ": {hello}". The same tag then registers with a correct text.
TEST(LanguageChoice, ABadCatalogIsReportedAndAGoodOneThenRegisters) {
    const auto r = probe({}, {"add", "en", "hello Hello\n", "get", "hello", "add", "en", en_ftl, "get", "hello"});
    EXPECT_EQ(r.out, "error: Parse error ExpectedToken('=') in (6, 7)\n: {hello}\nok\nHello\n");
}

// Eight threads each look up "path" 300 times with their own number while "de" is registered.
// "Path 0" is thread 0's first text with en chosen, and mismatches=0 means no thread's text
// changed during the registration.
TEST(Phrasebook, ConcurrentLookupsAndRegistrationsAreSerialised) {
    const auto r = probe({{"LANG", "en_US.UTF-8"}},
                         {"add", "en", en_ftl, "race", "8", "path", "de", "hello = Hallo\npath = Pfad {$path}\n"});
    EXPECT_EQ(r.out, "ok\nPath 0 mismatches=0\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
