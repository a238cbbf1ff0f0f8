#pragma once

#include <QString>
#include <QVariantList>

namespace velquin {

// Markdown (CommonMark with GitHub's tables, strikethrough, autolinks and task lists) turned into a
// flat list of blocks that the summary's delegates draw. Inline content becomes the small HTML
// subset that Qt's rich text understands; raw HTML in the source is shown as text, never
// interpreted, and links keep only absolute http, https and mailto targets (there is no base
// address for relative ones).
//
// Each block is a map with "kind" and, by kind:
//   heading    level (1-6), html
//   paragraph  html, depth (list nesting), quote (block-quote nesting)
//   item       html, depth (1 = top level), marker ("•", "1.", ...), task (-1 none, 0 open, 1 done),
//              quote
//   code       text, language, quote, depth
//   rule
//   table      columns, align (list of "left", "center", "right", ""), header (list of html),
//              rows (list of lists of html), quote, depth
//
// Any nesting depth is handled (the tree is walked without recursion). Callable from any thread;
// parses run one at a time.
class MarkdownBlocks
{
public:
    static QVariantList parse(const QString& markdown);
};

} // namespace velquin
