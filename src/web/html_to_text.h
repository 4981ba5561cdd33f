// Plain text of an HTML page for an agent's prompt: hidden elements and tags
// removed, line breaks kept where blocks end, a few entities decoded, white
// space tidied. Runs in time linear in the page, however hostile the markup.
#pragma once

#include <string>
#include <string_view>

namespace tw {

std::string html_to_text(std::string_view html);

// The steps of html_to_text, exposed so tests can hold each one against the
// regular expression it stands for.
namespace html_steps {
// <script>, <style>, <noscript>, <svg>, <head>, <template> elements with their
// content, and comments, each replaced with one space.
std::string remove_hidden_blocks(std::string_view text);
// <br>, the start of <li> and headings, and the end of paragraphs, divisions,
// list items, table rows, headings, sections and articles: one line break each.
std::string mark_line_breaks(std::string_view text);
// Every remaining tag: one space each.
std::string remove_tags(std::string_view text);
// &nbsp; &amp; &lt; &gt; &quot; &#39;, each everywhere before the next.
std::string decode_entities(std::string_view text);
// Runs of spaces, tabs, carriage returns and form feeds: one space each.
std::string collapse_spaces(std::string_view text);
// Runs of white space that hold a line break: one line break each.
std::string collapse_line_breaks(std::string_view text);
}  // namespace html_steps

}  // namespace tw
