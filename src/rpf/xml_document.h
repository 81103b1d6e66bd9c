#pragma once
// Safe reading of XML documents from outside (package descriptions, game and
// mod configuration files) through libxml2.
//
// The parser runs with network access off and its own error output silenced,
// and never with entity substitution, DTD loading or the "huge" mode:
//   - nothing is fetched, no external entity or DTD is read;
//   - elements nested deeper than 256 levels make the document invalid;
//   - entity definitions that would blow up when expanded are refused by the
//     library's amplification checks; entities the program does not know stay
//     unexpanded (their text is not part of an element's text);
//   - bytes that are not valid in the document's encoding (UTF-8 unless the
//     document declares another) make the document invalid.
// Names compare without regard to ASCII case, as xmlStrcasecmp does.
//
// A Document owns its tree; Elements are views into it and must not outlive
// it. Documents may be parsed on several threads at once; one Document belongs
// to one thread at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace xml {

// Deepest element nesting the parser accepts (the library's default bound).
inline constexpr int kMaxDepth = 256;
// Largest document handed to the parser.
inline constexpr std::size_t kMaxDocumentBytes = 256u * 1024u * 1024u;

// One element of a parsed document; empty (false) when there is none.
class Element {
public:
    Element() = default;

    explicit operator bool() const { return node_ != nullptr; }

    // The element's name as written (UTF-8, without a namespace prefix).
    std::string name() const;
    // The name equals `name` without regard to ASCII case.
    bool nameIs(std::string_view name) const;

    // The first child element (text, comments and other nodes are skipped).
    Element firstChild() const;
    // The next element after this one under the same parent.
    Element nextSibling() const;
    // The first child element with that name (any ASCII case).
    Element child(std::string_view name) const;

    // The value of the first attribute with that name (any ASCII case), as
    // written; nothing when the element has none.
    std::optional<std::string> attribute(std::string_view name) const;

    // The element's direct text and CDATA children joined in document order;
    // the text of child elements is not included.
    std::string text() const;

    // The line the element starts on (0 when unknown).
    int line() const;

    // The content of the first text or CDATA child as written (empty when none).
    std::string firstText() const;

    // Editing, for documents the program writes back.
    // Removes and frees every child node, whatever its kind.
    void removeChildren();
    // Appends a child element whose only child is a text node; returns it.
    Element appendTextElement(std::string_view name, std::string_view text);
    // Appends an empty child element; returns it.
    Element appendElement(std::string_view name);

private:
    friend class Document;
    explicit Element(void* node) : node_(node) {}
    void* node_ = nullptr;  // xmlNode
};

class Document {
public:
    Document() = default;
    ~Document();
    Document(Document&& other) noexcept;
    Document& operator=(Document&& other) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Parses `bytes` (the document replaces any earlier one). False when the
    // text is empty, larger than kMaxDocumentBytes, not well-formed, breaks one
    // of the limits above or has no root element; `error` (when given) then
    // receives the library's first message, without its trailing line break.
    bool parse(std::string_view bytes, std::string* error = nullptr);

    bool isOpen() const { return doc_ != nullptr; }
    // The name of the first entity reference left in the text of an element
    // or attribute (entities are never expanded, so such text lacks what the
    // entity stood for); empty when there is none. Character references and
    // the five predefined entities are text and do not count.
    std::string firstEntityReference() const;
    Element root() const;
    void clear();

    // Removes every text node that holds only blanks, tabs and line breaks.
    void dropBlankText();
    // Makes a new element the root (the old root is freed; a closed document
    // becomes an empty version 1.0 document first); returns it.
    Element replaceRoot(std::string_view name);
    // The document as text: the XML declaration with the document's version
    // and encoding (1.0 and UTF-8 when it declared none), then one element per
    // line indented by two spaces per level, an element with only text on one
    // line. False when the document is closed or cannot be written.
    bool serialize(std::string& out) const;

private:
    void* doc_ = nullptr;  // xmlDoc
};

// Names compare as the library compares them: equal without regard to ASCII case.
bool namesEqual(std::string_view a, std::string_view b);

}  // namespace xml
