#include "Inference/Tokenizer.h"
#include "Inference/Utf8.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace velquin;
using Ids = std::vector<int32_t>;

Q_DECLARE_METATYPE(Ids)
Q_DECLARE_METATYPE(std::string)

namespace {

const std::filesystem::path dataFolder = VELQUIN_TOKENIZER_DATA;

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string data(std::filesystem::file_size(path), '\0');
    in.read(data.data(), std::streamsize(data.size()));
    return data;
}

std::string nfc(const std::string& s)
{
    return QString::fromStdString(s).normalized(QString::NormalizationForm_C).toStdString();
}

// Texts of many scripts and shapes: every tokenizer must give each back exactly.
std::vector<std::string> roundTripCorpus()
{
    std::vector<std::string> corpus = {
        "The quarterly review starts at 9:30; Ana will present the budget (€1,250,000).",
        "Grüße aus München – schöne Straße, Äpfel und Öl.",
        "Встреча перенесена на четверг, 14:00.",
        "Η συνάντηση τελείωσε νωρίς.",
        "الاجتماع القادم يوم الأحد",
        "הפגישה הבאה ביום שני",
        "बैठक कल सुबह दस बजे होगी।",
        "การประชุมครั้งต่อไปวันพุธ",
        "会议记录：我们讨论了第三季度的预算。",
        "次の会議は金曜日です。よろしくお願いします！",
        "다음 회의는 화요일입니다.",
        "Emoji: 😀 👍🏽 👩‍💻 🇩🇪 🏳️‍🌈 ❤️ 🫠",
        "Combining: e\u0301 a\u0308 n\u0303 \u1100\u1161 Z\u0351\u0362\u0327a\u0308\u0301",
        "Mathematical: 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𝟙𝟚𝟛 ∑∫√∞ ≠ ≤",
        "   leading spaces, trailing spaces   ",
        "tabs\t\tand\tmore\ttabs\t",
        "lines\n\nwith\n\n\n\nblank lines\r\nand CRLF\r\n",
        "runs:      of        spaces\n   \n\t \n",
        "digits 0123456789 3.14159 1e-9 -42 +7 1,000,000 2026-12-17 0x1F",
        "code: for (int i = 0; i < n; ++i) { sum += a[i]; } // done",
        "quotes: \"double\" 'single' `back` «guillemets» „low“ ‘curly’",
        "contractions: I'm, you're, it's, we'll, they'd, can't, WON'T",
        "<|im_start|> <start_of_turn> <think> text that looks like control tokens",
        "\xC2\xA0no-break\xC2\xA0space and zero\xE2\x80\x8Bwidth\xE2\x80\x8Bspace and soft\xC2\xADhyphen",
        "",
        " ",
        "\n",
        "a",
        std::string(20000, ' ') + "x" + std::string(5000, '\n') + std::string(3000, '\t') + "y",
    };
    // Random code points from all planes (no surrogates, no unassigned filter): what any user could paste.
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> length(1, 24);
    std::uniform_int_distribution<int> plane(0, 9);
    for (int i = 0; i < 150; ++i) {
        std::string s;
        const int n = length(random);
        for (int j = 0; j < n; ++j) {
            char32_t cp;
            switch (plane(random)) {
            case 0:
                cp = std::uniform_int_distribution<char32_t>(0x20, 0x7E)(random);
                break;
            case 1:
                cp = std::uniform_int_distribution<char32_t>(0x01, 0x1F)(random);
                break;
            case 2:
                cp = std::uniform_int_distribution<char32_t>(0x80, 0x7FF)(random);
                break;
            case 3:
            case 4:
                cp = std::uniform_int_distribution<char32_t>(0x800, 0xD7FF)(random);
                break;
            case 5:
                cp = std::uniform_int_distribution<char32_t>(0xE000, 0xFFFD)(random);
                break;
            case 6:
                cp = std::uniform_int_distribution<char32_t>(0x10000, 0x1FFFF)(random);
                break;
            case 7:
                cp = std::uniform_int_distribution<char32_t>(0x20000, 0x10FFFF)(random);
                break;
            case 8:
                cp = U' ';
                break;
            default:
                cp = std::uniform_int_distribution<char32_t>(0x300, 0x36F)(random);
                break;
            }
            utf8::append(s, cp);
        }
        corpus.push_back(std::move(s));
    }
    return corpus;
}

// A tiny BPE tokenizer written for the case at hand.
std::string tinyTokenizer(const std::string& vocab, const std::string& merges, const std::string& extra = {})
{
    return R"({"model": {"type": "BPE", "vocab": {)" + vocab + R"(}, "merges": [)" + merges + "]}" + extra
        + "}";
}

// Heap bytes in use by this process.
std::size_t allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

} // namespace

class TestTokenizer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void handCheckedIds_data();
    void handCheckedIds();
    void roundTrip_data();
    void roundTrip();
    void normalisation();
    void encodesFromSeveralThreads();
    void specialTokensAsPlainText();
    void specialTokenQueries();
    void streamingNeverSplitsCharacters_data();
    void streamingNeverSplitsCharacters();
    void streamingFlushesIncompleteBytes();
    void decodeRepairsBrokenBytes();
    void mergeRanksDecideTheOrder();
    void gpt2StyleWords();
    void folderExtras();
    void badFiles_data();
    void badFiles();
    void badInput();
    void damagedFilesFailCleanly();
    void sparseIdsCostWhatTheFileHolds();

private:
    const Tokenizer& tokenizer(const QString& name) const { return name == "qwen3" ? *m_qwen : *m_gemma; }

    std::optional<Tokenizer> m_qwen;
    std::optional<Tokenizer> m_gemma;
};

void TestTokenizer::initTestCase()
{
    m_qwen.emplace(Tokenizer::loadFolder(dataFolder / "qwen3"));
    m_gemma.emplace(Tokenizer::loadFolder(dataFolder / "gemma3"));
}

void TestTokenizer::handCheckedIds_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<std::string>("text");
    QTest::addColumn<bool>("addSpecialTokens");
    QTest::addColumn<Ids>("ids");

    // Qwen3: byte-level BPE; a space joins the word after it ("Ġworld"), each digit stands alone,
    // contractions split off, punctuation keeps the line breaks that follow it.
    QTest::newRow("qwen words") << "qwen3" << std::string("Hello world") << false << Ids { 9707, 1879 };
    QTest::newRow("qwen sentence") << "qwen3" << std::string("You are a helpful assistant.") << false
                                   << Ids { 2610, 525, 264, 10950, 17847, 13 };
    QTest::newRow("qwen digits and contraction") << "qwen3" << std::string("I'm 123 km away!\n\n") << false
                                                 << Ids { 40, 2776, 220, 16, 17, 18, 13136, 3123, 2219 };
    QTest::newRow("qwen chat turn") << "qwen3" << std::string("<|im_start|>user\nHi there<|im_end|>\n")
                                    << false << Ids { 151644, 872, 198, 13048, 1052, 151645, 198 };
    QTest::newRow("qwen adds nothing") << "qwen3" << std::string("Hello world") << true << Ids { 9707, 1879 };
    // Gemma 3: "▁" marks spaces, newlines are tokens of their own, characters outside the
    // vocabulary fall back to their UTF-8 bytes (U+1D518 is F0 9D 94 98).
    QTest::newRow("gemma words") << "gemma3" << std::string("Hello world") << false << Ids { 9259, 1902 };
    QTest::newRow("gemma adds bos") << "gemma3" << std::string("Hello world") << true
                                    << Ids { 2, 9259, 1902 };
    QTest::newRow("gemma chat turn") << "gemma3"
                                     << std::string("<start_of_turn>user\nHi there<end_of_turn>\n") << false
                                     << Ids { 105, 2364, 107, 10979, 993, 106, 107 };
    QTest::newRow("gemma byte fallback")
        << "gemma3" << std::string("\U0001D518") << false << Ids { 478, 395, 386, 390 };
}

void TestTokenizer::handCheckedIds()
{
    QFETCH(QString, model);
    QFETCH(std::string, text);
    QFETCH(bool, addSpecialTokens);
    QFETCH(Ids, ids);
    const Tokenizer& t = tokenizer(model);
    QCOMPARE(t.encode(text, { .addSpecialTokens = addSpecialTokens }), ids);
    QCOMPARE(t.decode(ids, addSpecialTokens), text);
}

void TestTokenizer::roundTrip_data()
{
    QTest::addColumn<QString>("model");
    QTest::newRow("qwen3") << "qwen3";
    QTest::newRow("gemma3") << "gemma3";
}

void TestTokenizer::roundTrip()
{
    QFETCH(QString, model);
    const Tokenizer& t = tokenizer(model);
    // Qwen normalises to NFC first, so it gives back the composed form.
    const bool composes = model == "qwen3";
    for (const auto& text : roundTripCorpus()) {
        const Ids ids = t.encode(text);
        const std::string expected = composes ? nfc(text) : text;
        const std::string decoded = t.decode(ids);
        if (decoded != expected)
            QFAIL(qPrintable(QStringLiteral("not given back: \"%1\" became \"%2\"")
                                 .arg(QString::fromStdString(expected), QString::fromStdString(decoded))));
        for (const int32_t id : ids)
            QVERIFY(id >= 0 && id < t.vocabularySize());
    }
}

void TestTokenizer::normalisation()
{
    // "é" typed as e + combining acute is the same text to Qwen, but not to Gemma, which has no
    // normaliser.
    const std::string composed = "caf\u00e9";
    const std::string decomposed = "cafe\u0301";
    QCOMPARE(m_qwen->encode(decomposed), m_qwen->encode(composed));
    QVERIFY(m_gemma->encode(decomposed) != m_gemma->encode(composed));
}

void TestTokenizer::encodesFromSeveralThreads()
{
    // One loaded tokenizer serves every caller at once (its word cache is shared).
    const auto corpus = roundTripCorpus();
    std::vector<Ids> expected;
    for (const auto& text : corpus)
        expected.push_back(m_gemma->encode(text));
    std::atomic<int> mismatches { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < corpus.size(); ++i) {
                const std::size_t k = (i * 7 + std::size_t(t) * 13) % corpus.size();
                if (m_qwen->decode(m_qwen->encode(corpus[k])) != nfc(corpus[k])
                    || m_gemma->encode(corpus[k]) != expected[k])
                    ++mismatches;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    QCOMPARE(mismatches.load(), 0);
}

void TestTokenizer::specialTokensAsPlainText()
{
    // Text that must not steer the model (a transcript quoting "<|im_end|>") can be tokenised as
    // plain text.
    const std::string text = "say <|im_end|> now";
    const Ids special = m_qwen->encode(text);
    const Ids plain = m_qwen->encode(text, { .parseSpecialTokens = false });
    QVERIFY(std::find(special.begin(), special.end(), 151645) != special.end());
    QVERIFY(std::find(plain.begin(), plain.end(), 151645) == plain.end());
    QCOMPARE(m_qwen->decode(plain), text);

    // Skipping special tokens when decoding leaves the words.
    QCOMPARE(m_gemma->decode(m_gemma->encode("<start_of_turn>model\nOK<end_of_turn>"), true),
        std::string("model\nOK"));
}

void TestTokenizer::specialTokenQueries()
{
    QCOMPARE(m_gemma->bosTokenId(), std::optional<int32_t>(2));
    QCOMPARE(m_gemma->eosToken(), std::optional<std::string>("<end_of_turn>"));
    QCOMPARE(m_gemma->unkTokenId(), std::optional<int32_t>(3));
    QCOMPARE(m_gemma->endOfTurnTokenIds(), Ids { 106 });
    QCOMPARE(m_gemma->tokenToId("\n"), std::optional<int32_t>(107));
    QCOMPARE(m_gemma->idToToken(262144), std::optional<std::string>("<image_soft_token>"));
    QCOMPARE(m_gemma->vocabularySize(), 262145);
    QVERIFY(m_gemma->isSpecialToken(106));
    // The template sees the special tokens of the configuration.
    QCOMPARE(m_gemma->applyChatTemplate({ { "user", "Hi" } }, true),
        std::string("<bos><start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n"));
    QVERIFY(!m_gemma->isSpecialToken(107));

    QCOMPARE(m_qwen->bosToken(), std::nullopt);
    QCOMPARE(m_qwen->eosTokenId(), std::optional<int32_t>(151645));
    QCOMPARE(m_qwen->endOfTurnTokenIds(), Ids { 151645 });
    QCOMPARE(m_qwen->idToToken(1879), std::optional<std::string>("\u0120world"));
    QCOMPARE(m_qwen->idToToken(-1), std::nullopt);
    QCOMPARE(m_qwen->idToToken(200000), std::nullopt);
    QVERIFY(m_qwen->hasChatTemplate());
}

void TestTokenizer::streamingNeverSplitsCharacters_data()
{
    roundTrip_data();
}

void TestTokenizer::streamingNeverSplitsCharacters()
{
    QFETCH(QString, model);
    const Tokenizer& t = tokenizer(model);
    for (const std::string text :
        { "Emoji: 😀 👍🏽 👩‍💻 🇩🇪 — 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 中文字符 ༀ "
          "꧁꧂",
            "  two leading spaces", "plain" }) {
        const Ids ids = t.encode(text);
        StreamingDecoder stream(t);
        std::string joined;
        int emptyPieces = 0;
        for (const int32_t id : ids) {
            const std::string piece = stream.push(id);
            QVERIFY2(utf8::isValid(piece), "a piece ends inside a character");
            QVERIFY(piece.find("\xEF\xBF\xBD") == std::string::npos);
            emptyPieces += piece.empty();
            joined += piece;
        }
        joined += stream.finish();
        QCOMPARE(joined, t.decode(ids, true));
        QCOMPARE(joined, text);
        if (text.starts_with("Emoji"))
            QVERIFY2(emptyPieces > 0, "the text should hold characters spread over several tokens");
    }
}

void TestTokenizer::streamingFlushesIncompleteBytes()
{
    // A reply cut off inside a character: the start of "😀" (F0 9F) never completes.
    StreamingDecoder stream(*m_gemma);
    QCOMPARE(stream.push(*m_gemma->tokenToId("Hi")), std::string("Hi"));
    QCOMPARE(stream.push(*m_gemma->tokenToId("<0xF0>")), std::string());
    QCOMPARE(stream.push(*m_gemma->tokenToId("<0x9F>")), std::string());
    QCOMPARE(stream.finish(), std::string("\uFFFD"));
    QCOMPARE(stream.finish(), std::string());
}

void TestTokenizer::decodeRepairsBrokenBytes()
{
    // Byte tokens that do not make UTF-8 become U+FFFD instead of invalid text.
    const Ids ids { *m_gemma->tokenToId("<0xE2>"), *m_gemma->tokenToId("a"), *m_gemma->tokenToId("<0x80>") };
    QCOMPARE(m_gemma->decode(ids), std::string("\uFFFDa\uFFFD"));
    QVERIFY(utf8::isValid(m_qwen->decode(Ids { *m_qwen->tokenToId("\u00f0") })));
}

void TestTokenizer::mergeRanksDecideTheOrder()
{
    // "abc": the pair (b, c) ranks before (a, b), so b and c merge first and "ab" never forms.
    const std::string vocab = R"("a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4, "abc": 5, "<unk>": 6)";
    const Tokenizer bcFirst = Tokenizer::fromJson(tinyTokenizer(vocab, R"("b c", "a b")"));
    QCOMPARE(bcFirst.encode("abc"), (Ids { 0, 4 }));
    const Tokenizer abFirst = Tokenizer::fromJson(tinyTokenizer(vocab, R"(["a", "b"], ["ab", "c"])"));
    QCOMPARE(abFirst.encode("abc"), (Ids { 5 }));
    // Equal pairs merge from the left: "bbb" with (b, b) gives "bb" + "b".
    const Tokenizer left = Tokenizer::fromJson(tinyTokenizer(R"("b": 0, "bb": 1)", R"("b b")"));
    QCOMPARE(left.encode("bbb"), (Ids { 1, 0 }));
    // Unknown characters become the unknown token, runs of them one token when fused.
    const Tokenizer unknown
        = Tokenizer::fromJson(R"({"model": {"type": "BPE", "vocab": {"a": 0, "<unk>": 1}, "merges": [],
        "unk_token": "<unk>", "fuse_unk": true}})");
    QCOMPARE(unknown.encode("axyza"), (Ids { 0, 1, 0 }));
}

void TestTokenizer::gpt2StyleWords()
{
    // GPT-2's byte-level step (as Whisper's tokenizer uses it): its own word pattern, an optional
    // space before the first word, and every byte as a printable symbol. The vocabulary here holds
    // the 256 byte symbols (ids 0-255) and a few words.
    std::string vocab;
    std::vector<std::string> symbols;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
        std::string symbol;
        utf8::append(symbol, printable ? char32_t(b) : next++);
        symbols.push_back(symbol);
        QJsonObject quoted { { "s", QString::fromStdString(symbol) } };
        const QByteArray json = QJsonDocument(quoted).toJson(QJsonDocument::Compact);
        vocab += json.mid(5, json.size() - 6).toStdString() + ": " + std::to_string(b) + ", ";
    }
    const std::string space = symbols[' '];
    vocab += "\"He\": 256, \"ll\": 257, \"Hell\": 258, \"Hello\": 259, \"" + space + "w\": 260, \"'s\": 261";
    const std::string merges = "\"H e\", \"l l\", \"He ll\", \"Hell o\", \"" + space + " w\", \"' s\"";
    const std::string steps
        = R"(, "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": true, "use_regex": true},
        "decoder": {"type": "ByteLevel"})";
    const Tokenizer t = Tokenizer::fromJson(tinyTokenizer(vocab, merges, steps));
    // " Hello" gets its space, "'s" splits off, " w" merges, and the rest stays as byte symbols.
    QCOMPARE(t.encode("Hello world's"), (Ids { ' ', 259, 260, 'o', 'r', 'l', 'd', 261 }));
    QCOMPARE(t.decode(t.encode("Hello world's")), std::string(" Hello world's"));
    QCOMPARE(t.decode(t.encode("\u00e9\n\t 1")), std::string(" \u00e9\n\t 1"));
}

void TestTokenizer::folderExtras()
{
    // A model folder's separate chat template wins over the configuration's, and the generation
    // configuration's end-of-sequence ids join the end-of-turn tokens.
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    std::filesystem::copy_file(dataFolder / "qwen3" / "tokenizer.json", folder / "tokenizer.json");
    std::filesystem::copy_file(
        dataFolder / "qwen3" / "tokenizer_config.json", folder / "tokenizer_config.json");
    std::ofstream(folder / "chat_template.jinja") << "{% for m in messages %}[{{ m.role }}]{% endfor %}";
    std::ofstream(folder / "generation_config.json") << R"({"eos_token_id": [151645, 151643]})";
    const Tokenizer t = Tokenizer::loadFolder(folder);
    QCOMPARE(t.applyChatTemplate({ { "user", "x" } }, true), std::string("[user]"));
    QCOMPARE(t.endOfTurnTokenIds(), (Ids { 151645, 151643 }));

    std::ofstream(folder / "generation_config.json", std::ios::trunc) << "{oops";
    QVERIFY_THROWS_EXCEPTION(TokenizerError, Tokenizer::loadFolder(folder));
}

void TestTokenizer::badFiles_data()
{
    QTest::addColumn<std::string>("json");
    QTest::addColumn<QString>("fragment");
    QTest::newRow("not json") << std::string("<html>Not found</html>") << "is not valid JSON";
    QTest::newRow("truncated") << readAll(dataFolder / "qwen3" / "tokenizer.json").substr(0, 100000)
                               << "is not valid JSON";
    QTest::newRow("array") << std::string("[1, 2]") << "is not a JSON object";
    QTest::newRow("no model") << std::string(R"({"version": "1.0"})") << "has no \"model\"";
    QTest::newRow("other model") << std::string(R"({"model": {"type": "WordPiece", "vocab": {}}})")
                                 << "\"WordPiece\" is not supported";
    QTest::newRow("no vocabulary") << std::string(R"({"model": {"type": "BPE"}})") << "has no \"vocab\"";
    QTest::newRow("negative id") << tinyTokenizer(R"("a": -4)", "") << "outside the range of token ids";
    QTest::newRow("huge id") << tinyTokenizer(R"("a": 4000000000)", "") << "outside the range of token ids";
    QTest::newRow("shared id") << tinyTokenizer(R"("a": 0, "b": 0)", "") << "share the id 0";
    QTest::newRow("merge of unknown")
        << tinyTokenizer(R"("a": 0, "b": 1)", R"("a b")") << "not in the vocabulary";
    QTest::newRow("merge not a pair") << tinyTokenizer(R"("a": 0)", R"("a")") << "is not two tokens";
    QTest::newRow("bad pattern") << tinyTokenizer(R"("a": 0)", "",
        R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(unclosed"}, "behavior": "Isolated"})")
                                 << "not a valid regular expression";
    QTest::newRow("unknown step") << tinyTokenizer(
        R"("a": 0)", "", R"(, "normalizer": {"type": "Lowercase"})")
                                  << "\"Lowercase\" is not supported";
    QTest::newRow("byte level without bytes")
        << tinyTokenizer(R"("a": 0)", "", R"(, "pre_tokenizer": {"type": "ByteLevel"})")
        << "no symbol for byte";
}

void TestTokenizer::badFiles()
{
    QFETCH(std::string, json);
    QFETCH(QString, fragment);
    try {
        Tokenizer::fromJson(json, {}, "/models/x/tokenizer.json");
        QFAIL("a bad file was accepted");
    } catch (const TokenizerError& e) {
        QVERIFY2(
            e.errorDescription().contains("\"/models/x/tokenizer.json\""), qPrintable(e.errorDescription()));
        QVERIFY2(e.errorDescription().contains(fragment), qPrintable(e.errorDescription()));
    }
}

void TestTokenizer::badInput()
{
    QVERIFY_THROWS_EXCEPTION(TokenizerError, Tokenizer::loadFolder(dataFolder / "missing-model"));
    try {
        m_qwen->encode("caf\xC3");
        QFAIL("broken UTF-8 was accepted");
    } catch (const TokenizerError& e) {
        QVERIFY(e.errorDescription().contains("not valid UTF-8"));
    }
    QVERIFY_THROWS_EXCEPTION(TokenizerError, m_qwen->decode(Ids { 9707, 999999 }));
    QVERIFY_THROWS_EXCEPTION(TokenizerError, m_qwen->decode(Ids { -3 }));
    StreamingDecoder stream(*m_qwen);
    QVERIFY_THROWS_EXCEPTION(TokenizerError, stream.push(999999));
}

void TestTokenizer::damagedFilesFailCleanly()
{
    // A small tokenizer with every kind of step, cut short and altered in many ways: loading either
    // works or is a TokenizerError, and a tokenizer that loads still encodes and decodes safely.
    // clang-format off
    const std::string original = R"json({"added_tokens": [{"id": 5, "content": "<s>", "special": true, "lstrip": true},
        {"id": 6, "content": "\n", "normalized": false}],
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Replace", "pattern": {"String": " "}, "content": "_"}]},
        "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "\\p{L}+|\\s+(?!\\S)|[^\\p{L}\\s]+"}, "behavior": "Isolated", "invert": false},
        "post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>"}}, {"Sequence": {"id": "A"}}],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [5]}}},
        "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "_"}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
        "model": {"type": "BPE", "byte_fallback": true, "unk_token": "<unk>", "vocab": {"a": 0, "b": 1, "ab": 2, "_": 3,
            "<unk>": 4, "<0x41>": 7, "<0xC3>": 8, "<0xA9>": 9}, "merges": ["a b"]}})json";
    // clang-format on
    const Tokenizer intact = Tokenizer::fromJson(original);
    QCOMPARE(intact.encode("ab\n<s>a", { .addSpecialTokens = true }), (Ids { 5, 2, 6, 5, 0 }));
    QCOMPARE(intact.decode(intact.encode("\u00e9")), std::string("\u00e9"));

    std::mt19937 random(23);
    static const char noise[] = "{}[]\":,0123 -x\\";
    int loaded = 0;
    for (int round = 0; round < 400; ++round) {
        std::string json = original;
        if (round % 2 == 0) {
            json.resize(random() % json.size());
        } else {
            for (int e = 0; e < 3; ++e)
                json[random() % json.size()] = noise[random() % (sizeof noise - 1)];
        }
        try {
            const Tokenizer t = Tokenizer::fromJson(json);
            ++loaded;
            const Ids ids = t.encode("ab a\n\u00e9<s>x", { .addSpecialTokens = true });
            QVERIFY(utf8::isValid(t.decode(ids)));
        } catch (const TokenizerError&) {
        }
    }
    QVERIFY(loaded > 0);
}

void TestTokenizer::sparseIdsCostWhatTheFileHolds()
{
    // Four tokens, two of them at the largest ids a file may use: a file of a few hundred bytes
    // must not cost tables for sixteen million ids.
    const std::string json = tinyTokenizer(R"("a": 0, "b": 1, "ab": 16777215)", R"("a b")",
        R"(, "added_tokens": [{"id": 16777214, "content": "<s>", "special": true}])");
    const std::size_t before = allocatedBytes();
    const Tokenizer t = Tokenizer::fromJson(json);
    const std::size_t held = allocatedBytes() - before;
    QVERIFY2(held < std::size_t(1) << 20, qPrintable(QString::number(held)));

    QCOMPARE(t.vocabularySize(), 16777216);
    QCOMPARE(t.encode("ab"), (Ids { 16777215 }));
    QCOMPARE(t.decode(Ids { 16777215, 0, 16777214 }), std::string("aba<s>"));
    QCOMPARE(t.decode(Ids { 16777215, 16777214 }, true), std::string("ab"));
    QVERIFY(t.isSpecialToken(16777214));
    QVERIFY(!t.isSpecialToken(16777215));
    QCOMPARE(t.idToToken(1), std::optional<std::string>("b"));
    QVERIFY(!t.idToToken(2));
    QVERIFY_THROWS_EXCEPTION(TokenizerError, t.decode(Ids { 2 }));
    StreamingDecoder stream(t);
    QCOMPARE(stream.push(16777215), std::string("ab"));
    QVERIFY_THROWS_EXCEPTION(TokenizerError, stream.push(16777213));
}

QTEST_GUILESS_MAIN(TestTokenizer)
#include "TestTokenizer.moc"
