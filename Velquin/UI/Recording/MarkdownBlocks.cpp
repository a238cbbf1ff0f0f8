#include "UI/Recording/MarkdownBlocks.h"

#include <QUrl>
#include <QVariantMap>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace velquin {

namespace {

QString literal(cmark_node* node)
{
    const char* text = cmark_node_get_literal(node);
    return text ? QString::fromUtf8(text) : QString();
}

bool isType(cmark_node* node, const char* name)
{
    const char* type = cmark_node_get_type_string(node);
    return type && std::strcmp(type, name) == 0;
}

QString safeLink(const char* url)
{
    if (!url)
        return {};
    const QUrl parsed(QString::fromUtf8(url), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (parsed.isValid()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https")
            || scheme == QLatin1String("mailto")))
        return parsed.toString(QUrl::FullyEncoded);
    return {};
}

// Formatting nested deeper than this adds nothing a reader can see; deeper tags are left out and
// their text kept, so that Qt's rich text never receives tags nested thousands deep.
constexpr int maxInlineTags = 16;

struct IterDeleter
{
    void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

// The HTML of a block's inline content. Summaries come from language models and may be nested
// arbitrarily deep ("*" 50,000 times), so the tree is walked with cmark's iterator, never by
// recursion.
QString inlineHtml(cmark_node* block)
{
    QString html;
    std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(block));
    std::vector<QString> closers; // one a container inline that is open, empty when no tag went out
    int openTags = 0;
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (node == block)
            continue;
        if (event == CMARK_EVENT_EXIT) {
            if (!closers.empty()) {
                if (!closers.back().isEmpty()) {
                    html += closers.back();
                    --openTags;
                }
                closers.pop_back();
            }
            continue;
        }
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE: // shown as typed, never interpreted
            html += literal(node).toHtmlEscaped();
            continue;
        case CMARK_NODE_SOFTBREAK:
            html += QLatin1Char(' ');
            continue;
        case CMARK_NODE_LINEBREAK:
            html += QStringLiteral("<br/>");
            continue;
        case CMARK_NODE_CODE:
            html += QStringLiteral("<code>") + literal(node).toHtmlEscaped() + QStringLiteral("</code>");
            continue;
        default:
            break;
        }
        // A container: its tags, unless nested too deep; an image's description stands in for it.
        QString opener;
        QString closer;
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_EMPH:
            opener = QStringLiteral("<i>");
            closer = QStringLiteral("</i>");
            break;
        case CMARK_NODE_STRONG:
            opener = QStringLiteral("<b>");
            closer = QStringLiteral("</b>");
            break;
        case CMARK_NODE_LINK:
            if (const QString target = safeLink(cmark_node_get_url(node)); !target.isEmpty()) {
                opener = QStringLiteral("<a href=\"") + target.toHtmlEscaped() + QStringLiteral("\">");
                closer = QStringLiteral("</a>");
            }
            break;
        default:
            if (isType(node, "strikethrough")) {
                opener = QStringLiteral("<s>");
                closer = QStringLiteral("</s>");
            }
        }
        if (opener.isEmpty() || openTags >= maxInlineTags) {
            closers.emplace_back();
        } else {
            html += opener;
            closers.push_back(closer);
            ++openTags;
        }
    }
    return html;
}

struct Context
{
    int depth = 0; // list nesting
    int quote = 0;
};

// Turns the document into blocks in reading order. A list nested 10,000 deep is ordinary input
// here (a small model stuck repeating "- "), so the walk keeps its own stack of pending nodes
// instead of recursing.
class Flattener
{
public:
    QVariantList blocks;

    void run(cmark_node* document)
    {
        m_pending.push_back({ document, {}, {}, -1, false });
        while (!m_pending.empty()) {
            Pending next = std::move(m_pending.back());
            m_pending.pop_back();
            if (next.isListItem)
                listItem(next.node, next.context, next.marker, next.task);
            else
                block(next.node, next.context, next.marker, next.task);
        }
    }

private:
    struct Pending
    {
        cmark_node* node;
        Context context;
        QString marker; // a list item's marker, for an item or the paragraph that opens it
        int task;
        bool isListItem;
    };
    std::vector<Pending> m_pending; // the next node to handle is at the back

    // Handles one node; the blocks inside a container are queued, to follow in order.
    void block(cmark_node* node, Context context, const QString& marker, int task)
    {
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_DOCUMENT:
            queueChildren(node, nullptr, context);
            return;
        case CMARK_NODE_HEADING:
            blocks.append(QVariantMap { { QStringLiteral("kind"), QStringLiteral("heading") },
                { QStringLiteral("level"), cmark_node_get_heading_level(node) },
                { QStringLiteral("html"), inlineHtml(node) }, { QStringLiteral("quote"), context.quote } });
            return;
        case CMARK_NODE_PARAGRAPH:
            if (!marker.isEmpty()) {
                blocks.append(QVariantMap { { QStringLiteral("kind"), QStringLiteral("item") },
                    { QStringLiteral("html"), inlineHtml(node) }, { QStringLiteral("depth"), context.depth },
                    { QStringLiteral("marker"), marker }, { QStringLiteral("task"), task },
                    { QStringLiteral("quote"), context.quote } });
            } else {
                blocks.append(QVariantMap { { QStringLiteral("kind"), QStringLiteral("paragraph") },
                    { QStringLiteral("html"), inlineHtml(node) }, { QStringLiteral("depth"), context.depth },
                    { QStringLiteral("quote"), context.quote } });
            }
            return;
        case CMARK_NODE_BLOCK_QUOTE: {
            Context inner = context;
            ++inner.quote;
            queueChildren(node, nullptr, inner);
            return;
        }
        case CMARK_NODE_LIST: {
            Context inner = context;
            ++inner.depth;
            const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
            const int start = cmark_node_get_list_start(node);
            int count = 0;
            for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item))
                ++count;
            // Queued last item first, so that the first comes out first.
            int number = start + count - 1;
            for (cmark_node* item = cmark_node_last_child(node); item; item = cmark_node_previous(item)) {
                const QString itemMarker
                    = ordered ? QString::number(number--) + QLatin1Char('.') : QStringLiteral("\u2022");
                const int itemTask = isType(item, "tasklist")
                    ? (cmark_gfm_extensions_get_tasklist_item_checked(item) ? 1 : 0)
                    : -1;
                m_pending.push_back({ item, inner, itemMarker, itemTask, true });
            }
            return;
        }
        case CMARK_NODE_CODE_BLOCK: {
            QString text = literal(node);
            if (text.endsWith(QLatin1Char('\n')))
                text.chop(1);
            const char* info = cmark_node_get_fence_info(node);
            blocks.append(QVariantMap { { QStringLiteral("kind"), QStringLiteral("code") },
                { QStringLiteral("text"), text },
                { QStringLiteral("language"),
                    info ? QString::fromUtf8(info).section(QLatin1Char(' '), 0, 0) : QString() },
                { QStringLiteral("depth"), context.depth }, { QStringLiteral("quote"), context.quote } });
            return;
        }
        case CMARK_NODE_HTML_BLOCK: { // shown as typed
            QString text = literal(node).trimmed();
            blocks.append(QVariantMap { { QStringLiteral("kind"), QStringLiteral("paragraph") },
                { QStringLiteral("html"),
                    text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br/>")) },
                { QStringLiteral("depth"), context.depth }, { QStringLiteral("quote"), context.quote } });
            return;
        }
        case CMARK_NODE_THEMATIC_BREAK:
            blocks.append(QVariantMap { { QStringLiteral("kind"), QStringLiteral("rule") } });
            return;
        default:
            if (isType(node, "table")) {
                table(node, context);
                return;
            }
            queueChildren(node, nullptr, context);
        }
    }

    // Queues the children of `node` after `first` (all of them when it is null), in order.
    void queueChildren(cmark_node* node, cmark_node* first, Context context)
    {
        for (cmark_node* child = cmark_node_last_child(node); child && child != first;
             child = cmark_node_previous(child))
            m_pending.push_back({ child, context, {}, -1, false });
    }

    // The item's first block carries its marker; further blocks are indented below it.
    void listItem(cmark_node* item, Context context, const QString& marker, int task)
    {
        cmark_node* first = cmark_node_first_child(item);
        if (!first || cmark_node_get_type(first) != CMARK_NODE_PARAGRAPH)
            insertMarker(marker, task, context);
        if (!first)
            return;
        queueChildren(item, first, context);
        if (cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH)
            m_pending.push_back({ first, context, marker, task, false });
        else
            m_pending.push_back({ first, context, {}, -1, false });
    }

    void insertMarker(const QString& marker, int task, Context context)
    {
        blocks.append(QVariantMap { { QStringLiteral("kind"), QStringLiteral("item") },
            { QStringLiteral("html"), QString() }, { QStringLiteral("depth"), context.depth },
            { QStringLiteral("marker"), marker }, { QStringLiteral("task"), task },
            { QStringLiteral("quote"), context.quote } });
    }

    void table(cmark_node* node, Context context)
    {
        const int columns = cmark_gfm_extensions_get_table_columns(node);
        const uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(node);
        QVariantList align;
        for (int i = 0; i < columns; ++i) {
            const char a = alignments ? static_cast<char>(alignments[i]) : 0;
            align.append(a == 'l' ? QStringLiteral("left")
                    : a == 'c'    ? QStringLiteral("center")
                    : a == 'r'    ? QStringLiteral("right")
                                  : QString());
        }
        QVariantList header;
        QVariantList rows;
        for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
            QVariantList cells;
            for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell))
                cells.append(inlineHtml(cell));
            while (cells.size() < columns) // short rows are filled up to the table's width
                cells.append(QString());
            if (cmark_gfm_extensions_get_table_row_is_header(row))
                header = cells;
            else
                rows.append(QVariant(cells));
        }
        blocks.append(QVariantMap { { QStringLiteral("kind"), QStringLiteral("table") },
            { QStringLiteral("columns"), columns }, { QStringLiteral("align"), align },
            { QStringLiteral("header"), header }, { QStringLiteral("rows"), rows },
            { QStringLiteral("depth"), context.depth }, { QStringLiteral("quote"), context.quote } });
    }
};

struct ParserDeleter
{
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter
{
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};

} // namespace

QVariantList MarkdownBlocks::parse(const QString& markdown)
{
    // cmark-gfm keeps its extension registry and its table of special inline characters in
    // globals that every parser writes: one parse at a time.
    static std::mutex parsing;
    const std::lock_guard lock(parsing);
    cmark_gfm_core_extensions_ensure_registered();
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    for (const char* name : { "table", "strikethrough", "autolink", "tasklist" }) {
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
    const QByteArray utf8 = markdown.toUtf8();
    cmark_parser_feed(parser.get(), utf8.constData(), static_cast<size_t>(utf8.size()));
    std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
    Flattener flattener;
    if (document)
        flattener.run(document.get());
    return flattener.blocks;
}

} // namespace velquin
