/*
 * Reads, edits and writes XML trees through libxml2, with the library's types kept behind untyped
 * pointers. A parse or a root replacement gives a document its tree, and elements are bare
 * pointers into that tree, so lookups walk the live nodes and edits change them directly. Text
 * handed out is copied into strings and outlives the tree, whereas an element dangles once its
 * node is freed by clearing, parsing again, replacing the root or removing its parent's children.
 * Serializing turns the current tree back into bytes.
 */
#include "rpf/xml_document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>
#include <utility>
#include <vector>

namespace xml {
namespace {

// The only options the program parses with: nothing fetched, the library's own
// error output off. Entity substitution (NOENT), DTD loading (DTDLOAD) and the
// lifted limits of HUGE are never used.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Parsing and root replacement both come through here, so two threads making their first call at
// once cannot run the library's setup twice or use it half done.
void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

xmlNode* asNode(void* p) { return static_cast<xmlNode*>(p); }

// The pointer lies in the buffer of `s`. A temporary string passed here lasts to the end of the
// full expression, which covers one library call; storing the result would leave it dangling. The
// callers' copies also supply the closing NUL that a string_view may lack.
const xmlChar* asXml(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

bool isElement(const xmlNode* n) { return n != nullptr && n->type == XML_ELEMENT_NODE; }

// The given node itself counts, so callers pass `children` or `next`, not the element they start
// from.
xmlNode* nextElement(xmlNode* n) {
    while (n != nullptr && n->type != XML_ELEMENT_NODE) n = n->next;
    return n;
}

// Joins the text and CDATA nodes of a list; entity references and every other
// node kind contribute nothing.
std::string joinText(const xmlNode* n) {
    std::string out;
    for (; n != nullptr; n = n->next) {
        if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content != nullptr)
            out += reinterpret_cast<const char*>(n->content);
    }
    return out;
}

// Keeps the first message the parser raises, instead of printing it.
struct ErrorSink {
    std::string first;
    bool seen = false;
};

// The library passes the context's user data, by default the context itself, and its `_private`
// field leads to the sink of that one parse. Parallel parses thus keep their messages apart.
// Warnings are passed over, so they cannot take the place of the first error.
void structuredError(void* userData, xmlErrorPtr error) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(userData);
    if (ctxt == nullptr || ctxt->_private == nullptr || error == nullptr) return;
    auto* sink = static_cast<ErrorSink*>(ctxt->_private);
    if (sink->seen || error->level < XML_ERR_ERROR) return;
    sink->seen = true;
    if (error->message != nullptr) sink->first = error->message;
    while (!sink->first.empty() && (sink->first.back() == '\n' || sink->first.back() == '\r'))
        sink->first.pop_back();
    if (error->line > 0) sink->first += " (line " + std::to_string(error->line) + ")";
}

}  // namespace

bool namesEqual(std::string_view a, std::string_view b) {
    return xmlStrcasecmp(asXml(std::string(a)), asXml(std::string(b))) == 0;
}

std::string Element::name() const {
    const xmlNode* n = asNode(node_);
    if (n == nullptr || n->name == nullptr) return {};
    return reinterpret_cast<const char*>(n->name);
}

bool Element::nameIs(std::string_view name) const {
    const xmlNode* n = asNode(node_);
    if (n == nullptr || n->name == nullptr) return false;
    return xmlStrcasecmp(n->name, asXml(std::string(name))) == 0;
}

Element Element::firstChild() const {
    xmlNode* n = asNode(node_);
    if (n == nullptr) return {};
    return Element(nextElement(n->children));
}

Element Element::nextSibling() const {
    xmlNode* n = asNode(node_);
    if (n == nullptr) return {};
    return Element(nextElement(n->next));
}

Element Element::child(std::string_view name) const {
    xmlNode* n = asNode(node_);
    if (n == nullptr) return {};
    const std::string wanted(name);
    for (xmlNode* c = n->children; c != nullptr; c = c->next)
        if (isElement(c) && xmlStrcasecmp(c->name, asXml(wanted)) == 0) return Element(c);
    return {};
}

// An attribute that is present but empty gives an empty string, which differs from nullopt for a
// missing one. Entity references inside the value are left out by joinText.
std::optional<std::string> Element::attribute(std::string_view name) const {
    const xmlNode* n = asNode(node_);
    if (n == nullptr) return std::nullopt;
    const std::string wanted(name);
    for (const xmlAttr* a = n->properties; a != nullptr; a = a->next)
        if (a->name != nullptr && xmlStrcasecmp(a->name, asXml(wanted)) == 0) return joinText(a->children);
    return std::nullopt;
}

std::string Element::text() const {
    const xmlNode* n = asNode(node_);
    if (n == nullptr) return {};
    return joinText(n->children);
}

int Element::line() const {
    const xmlNode* n = asNode(node_);
    if (n == nullptr) return 0;
    const long line = xmlGetLineNo(n);
    return line > 0 && line < INT_MAX ? static_cast<int>(line) : 0;
}

// Unlike text(), this stops at the first text node even if it is blank: for an element holding a
// line break, a child element and then "x", it returns the line break.
std::string Element::firstText() const {
    const xmlNode* n = asNode(node_);
    if (n == nullptr) return {};
    for (const xmlNode* c = n->children; c != nullptr; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            return c->content != nullptr ? reinterpret_cast<const char*>(c->content) : std::string();
    return {};
}

void Element::removeChildren() {
    xmlNode* n = asNode(node_);
    if (n == nullptr) return;
    xmlNode* c = n->children;
    while (c != nullptr) {
        // The link is read first because the node is gone after xmlFreeNode, which frees its whole
        // subtree but does not take it out of the parent's list.
        xmlNode* next = c->next;
        xmlUnlinkNode(c);
        xmlFreeNode(c);
        c = next;
    }
}

Element Element::appendElement(std::string_view name) {
    xmlNode* n = asNode(node_);
    if (n == nullptr) return {};
    return Element(xmlNewChild(n, nullptr, asXml(std::string(name)), nullptr));
}

Element Element::appendTextElement(std::string_view name, std::string_view text) {
    xmlNode* n = asNode(node_);
    if (n == nullptr) return {};
    xmlNode* child = xmlNewChild(n, nullptr, asXml(std::string(name)), nullptr);
    if (child == nullptr) return {};
    const std::string content(text);
    // The text goes in as a ready node because xmlNewChild would read its content argument for
    // entity references. Here "a & b" is stored literally and escaped on output.
    xmlNode* t = xmlNewDocTextLen(n->doc, asXml(content), static_cast<int>(content.size()));
    if (t == nullptr || xmlAddChild(child, t) == nullptr) {
        if (t != nullptr) xmlFreeNode(t);
    }
    return Element(child);
}

namespace {

// Searches depth first in document order, an element's attributes before its children. With both
// entities declared, <a x="&foo;">&bar;</a> yields foo. It returns at a reference without
// descending, since the children of such a node lead to the entity's declaration.
const xmlNode* firstEntityRefIn(const xmlNode* n) {
    for (; n != nullptr; n = n->next) {
        if (n->type == XML_ENTITY_REF_NODE) return n;
        if (n->type == XML_ELEMENT_NODE) {
            for (const xmlAttr* a = n->properties; a != nullptr; a = a->next)
                if (const xmlNode* found = firstEntityRefIn(a->children)) return found;
        }
        if (n->type != XML_ENTITY_DECL && n->type != XML_DTD_NODE)
            if (const xmlNode* found = firstEntityRefIn(n->children)) return found;
    }
    return nullptr;
}

}  // namespace

std::string Document::firstEntityReference() const {
    if (doc_ == nullptr) return {};
    const xmlNode* found = firstEntityRefIn(xmlDocGetRootElement(static_cast<xmlDoc*>(doc_)));
    if (found == nullptr) return {};
    // An empty result means no reference was found, so one without a name is reported as "?".
    return found->name != nullptr ? reinterpret_cast<const char*>(found->name) : std::string("?");
}

Document::~Document() { clear(); }

Document::Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}

Document& Document::operator=(Document&& other) noexcept {
    // Without this test a self-move would free the tree and leave the document closed.
    if (this != &other) {
        clear();
        doc_ = std::exchange(other.doc_, nullptr);
    }
    return *this;
}

void Document::clear() {
    if (doc_ != nullptr) xmlFreeDoc(static_cast<xmlDoc*>(doc_));
    doc_ = nullptr;
}

// The old tree is released before anything is checked, so after a failure the document is closed,
// not left with its earlier content.
bool Document::parse(std::string_view bytes, std::string* error) {
    clear();
    if (error) error->clear();
    if (bytes.empty()) {
        if (error) *error = "the document is empty";
        return false;
    }
    // The second bound protects the cast to int below; at 256 MiB the first one is reached
    // earlier.
    if (bytes.size() > kMaxDocumentBytes || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        if (error) *error = "the document is too large";
        return false;
    }
    initOnce();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) {
        if (error) *error = "out of memory";
        return false;
    }
    ErrorSink sink;
    ctxt->_private = &sink;
    if (ctxt->sax != nullptr) ctxt->sax->serror = structuredError;
    xmlDoc* doc = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                    kParseOptions);
    // Read before the context is freed. The tree does not belong to the context and survives it,
    // so a rejected tree needs its own xmlFreeDoc.
    const bool wellFormed = ctxt->wellFormed != 0;
    ctxt->_private = nullptr;
    xmlFreeParserCtxt(ctxt);
    if (doc == nullptr || !wellFormed || xmlDocGetRootElement(doc) == nullptr) {
        if (doc != nullptr) xmlFreeDoc(doc);
        if (error) *error = sink.seen ? sink.first : std::string("the document is not well-formed");
        return false;
    }
    doc_ = doc;
    return true;
}

namespace {
// A text node without content counts as blank; a CDATA section never does, even if it holds only
// spaces.
bool isBlankText(const xmlNode* n) {
    if (n->type != XML_TEXT_NODE) return false;
    if (n->content == nullptr) return true;
    for (const xmlChar* p = n->content; *p != 0; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
    return true;
}

// Blanks between inline elements go too: <p><b>x</b> <i>y</i></p> loses its space. Only elements
// are pushed, so the walk stays out of entity declarations, and their visiting order does not
// matter.
void dropBlankChildren(xmlNode* parent) {
    // Iterative walk: documents may be nested up to the parser's depth limit.
    std::vector<xmlNode*> stack{parent};
    while (!stack.empty()) {
        xmlNode* node = stack.back();
        stack.pop_back();
        xmlNode* c = node->children;
        while (c != nullptr) {
            xmlNode* next = c->next;
            if (isBlankText(c)) {
                xmlUnlinkNode(c);
                xmlFreeNode(c);
            } else if (c->type == XML_ELEMENT_NODE) {
                stack.push_back(c);
            }
            c = next;
        }
    }
}
}  // namespace

void Document::dropBlankText() {
    if (doc_ == nullptr) return;
    // The cast works because xmlDoc and xmlNode begin with the same link fields. Only text nodes
    // are freed, so existing elements stay valid.
    dropBlankChildren(reinterpret_cast<xmlNode*>(static_cast<xmlDoc*>(doc_)));
}

Element Document::replaceRoot(std::string_view name) {
    initOnce();
    if (doc_ == nullptr) {
        doc_ = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
        if (doc_ == nullptr) return {};
    }
    xmlDoc* doc = static_cast<xmlDoc*>(doc_);
    // The new node is made before the old root is touched, so a failure here leaves an existing
    // root in place. xmlDocSetRootElement unlinks and returns the old root, which must then be
    // freed here.
    xmlNode* node = xmlNewDocNode(doc, nullptr, asXml(std::string(name)), nullptr);
    if (node == nullptr) return {};
    xmlNode* old = xmlDocSetRootElement(doc, node);
    if (old != nullptr) xmlFreeNode(old);
    return Element(node);
}

// The library does not indent inside an element that has text among its children. Since parsing
// keeps blank text, a parsed document gets fresh indentation only after dropBlankText().
bool Document::serialize(std::string& out) const {
    out.clear();
    if (doc_ == nullptr) return false;
    xmlDoc* doc = static_cast<xmlDoc*>(doc_);
    // The bytes produced are in this encoding, so `out` is not UTF-8 when the document declared
    // another one.
    const char* encoding = doc->encoding != nullptr ? reinterpret_cast<const char*>(doc->encoding) : "UTF-8";
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, encoding, 1);
    if (mem == nullptr || size < 0) {
        if (mem != nullptr) xmlFree(mem);
        return false;
    }
    out.assign(reinterpret_cast<const char*>(mem), static_cast<std::size_t>(size));
    xmlFree(mem);
    return true;
}

Element Document::root() const {
    if (doc_ == nullptr) return {};
    return Element(xmlDocGetRootElement(static_cast<xmlDoc*>(doc_)));
}

}  // namespace xml
