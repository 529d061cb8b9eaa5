// libyaml's event stream turned into the node tree. libyaml scans, checks the encoding and the
// syntax; this file adds what it leaves to its caller: one document only, keys that repeat,
// aliases, and line and column for errors that libyaml gives as a byte offset.
#include "settings/yaml_document.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

namespace rawspool {

namespace {

struct Mark {
    std::size_t line = 1, column = 1;
};

Mark markOf(const yaml_mark_t& mark) { return Mark{mark.line + 1, mark.column + 1}; }

ReadError errorAt(Mark mark, std::string problem) { return ReadError{mark.line, mark.column, std::move(problem)}; }

// libyaml reports bad encoding by byte offset only. Everything before that offset has been
// decoded, so it is valid UTF-8: count lines the way libyaml's own marks do (CR LF, CR, LF, and
// also NEL, LS and PS, which libyaml takes as line breaks) and columns in characters.
Mark markAtOffset(std::string_view text, std::size_t offset) {
    Mark mark;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset;) {
        std::size_t breakLength = 0;
        if (byte(i) == '\r') breakLength = (i + 1 < offset && byte(i + 1) == '\n') ? 2 : 1;
        else if (byte(i) == '\n') breakLength = 1;
        else if (byte(i) == 0xC2 && i + 1 < offset && byte(i + 1) == 0x85) breakLength = 2;
        else if (byte(i) == 0xE2 && i + 2 < offset && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9))
            breakLength = 3;
        if (breakLength > 0) {
            ++mark.line;
            mark.column = 1;
            i += breakLength;
            continue;
        }
        if ((byte(i) & 0xC0) != 0x80) ++mark.column; // a character starts here
        ++i;
        while (i < offset && (byte(i) & 0xC0) == 0x80) ++i;
    }
    return mark;
}

ReadError parserError(const yaml_parser_t& parser, std::string_view text) {
    const std::string problem = parser.problem ? parser.problem : "unknown error";
    switch (parser.error) {
    case YAML_READER_ERROR: {
        std::string detail = problem;
        if (parser.problem_value >= 0) {
            char value[32];
            std::snprintf(value, sizeof value, " (0x%X)", static_cast<unsigned>(parser.problem_value));
            detail += value;
        }
        // libyaml names the bad trailing byte of a broken sequence; point at the character it breaks.
        std::size_t offset = std::min(parser.problem_offset, text.size());
        if (problem == "invalid trailing UTF-8 octet") {
            while (offset > 0 && (static_cast<unsigned char>(text[offset - 1]) & 0xC0) == 0x80) --offset;
            if (offset > 0) --offset;
        }
        return errorAt(markAtOffset(text, offset), detail);
    }
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR: {
        std::string detail = problem;
        if (parser.context) {
            const Mark context = markOf(parser.context_mark);
            detail += " (" + std::string(parser.context) + " at line " + std::to_string(context.line) +
                      ", column " + std::to_string(context.column) + ")";
        }
        return errorAt(markOf(parser.problem_mark), detail);
    }
    default: return errorAt(markOf(parser.mark), problem);
    }
}

ScalarStyle styleOf(yaml_scalar_style_t style) {
    switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::singleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::doubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::folded;
    default: return ScalarStyle::plain;
    }
}

std::string textOf(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

class Parser {
public:
    explicit Parser(std::string_view text) {
        yaml_parser_initialize(&parser_);
        // The file is UTF-8 whatever its first bytes say; libyaml would otherwise take a
        // UTF-16 byte-order mark as a reason to read UTF-16.
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }
    const yaml_parser_t& state() const { return parser_; }

private:
    yaml_parser_t parser_{};
};

class Event {
public:
    yaml_event_t event{};
    Event() = default;
    ~Event() { yaml_event_delete(&event); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
};

// Builds the tree from the events, one open collection per frame.
class TreeBuilder {
public:
    std::optional<ReadError> scalar(const yaml_event_t& event) {
        const auto& s = event.data.scalar;
        std::string value(reinterpret_cast<const char*>(s.value), s.length);
        auto node = std::make_shared<Node>(scalarNode(value, styleOf(s.style), textOf(s.tag)));
        if (node->kind != NodeKind::text) node->written = std::move(value);
        node->weight = 1 + s.length;
        setPosition(*node, markOf(event.start_mark));
        defineAnchor(textOf(s.anchor), node);
        return add(node, markOf(event.start_mark));
    }

    std::optional<ReadError> open(const yaml_event_t& event, NodeKind kind, const yaml_char_t* anchor) {
        if (frames_.size() >= kMaxNesting)
            return errorAt(markOf(event.start_mark),
                           "collections nested more than " + std::to_string(kMaxNesting) + " levels deep");
        Frame frame;
        frame.node = std::make_shared<Node>();
        frame.node->kind = kind;
        frame.mark = markOf(event.start_mark);
        setPosition(*frame.node, frame.mark);
        frame.anchor = textOf(anchor);
        if (!frame.anchor.empty()) frame.anchorSerial = reserveAnchor(frame.anchor);
        frames_.push_back(std::move(frame));
        return std::nullopt;
    }

    std::optional<ReadError> close() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        frame.node->hash = valueHash(*frame.node);
        frame.node->weight = frame.weight;
        if (!frame.anchor.empty()) {
            // A later anchor of the same name inside this collection stays the one in force.
            auto& slot = anchors_[frame.anchor];
            if (slot.serial == frame.anchorSerial) slot.node = frame.node;
        }
        return add(frame.node, frame.mark);
    }

    std::optional<ReadError> alias(const yaml_event_t& event) {
        const std::string name = textOf(event.data.alias.anchor);
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) return errorAt(markOf(event.start_mark), "found undefined alias *" + name);
        if (!found->second.node)
            return errorAt(markOf(event.start_mark), "alias *" + name + " refers to a collection that encloses it");
        aliasWeight_ += found->second.node->weight;
        if (aliasWeight_ > kMaxAliasWeight)
            return errorAt(markOf(event.start_mark), "aliases expand the document beyond " +
                                                         std::to_string(kMaxAliasWeight) + " nodes and characters");
        return add(found->second.node, markOf(event.start_mark));
    }

    NodePtr root() const { return root_ ? root_ : std::make_shared<Node>(); }

private:
    struct Anchor {
        std::size_t serial = 0;
        NodePtr node; // empty while the anchored collection is still open
    };

    struct Frame {
        std::shared_ptr<Node> node;
        Mark mark;
        std::string anchor;
        std::size_t anchorSerial = 0;
        std::size_t weight = 1;
        NodePtr pendingKey;
        Mark pendingKeyMark;
        std::vector<Mark> keyMarks;                        // one per entry
        std::unordered_multimap<std::size_t, std::size_t> keysByHash; // key hash -> entry index
    };

    static void setPosition(Node& node, Mark mark) {
        node.line = mark.line;
        node.column = mark.column;
    }

    std::size_t reserveAnchor(const std::string& name) {
        anchors_[name] = Anchor{++anchorSerial_, nullptr};
        return anchorSerial_;
    }

    void defineAnchor(const std::string& name, NodePtr node) {
        if (!name.empty()) anchors_[name] = Anchor{++anchorSerial_, std::move(node)};
    }

    std::optional<ReadError> add(NodePtr child, Mark mark) {
        if (frames_.empty()) {
            root_ = std::move(child);
            return std::nullopt;
        }
        Frame& frame = frames_.back();
        // Bounded by the file's size plus kMaxAliasWeight, so this cannot overflow.
        frame.weight += child->weight;
        if (frame.node->kind == NodeKind::list) {
            frame.node->items.push_back(std::move(child));
            return std::nullopt;
        }
        if (!frame.pendingKey) {
            const auto [first, last] = frame.keysByHash.equal_range(child->hash);
            for (auto it = first; it != last; ++it) {
                if (sameValue(*frame.node->entries[it->second].first, *child)) {
                    const Mark earlier = frame.keyMarks[it->second];
                    return errorAt(mark, "repeated key in one mapping, first given at line " +
                                             std::to_string(earlier.line) + ", column " +
                                             std::to_string(earlier.column));
                }
            }
            frame.pendingKey = std::move(child);
            frame.pendingKeyMark = mark;
            return std::nullopt;
        }
        frame.keysByHash.emplace(frame.pendingKey->hash, frame.node->entries.size());
        frame.keyMarks.push_back(frame.pendingKeyMark);
        frame.node->entries.emplace_back(std::move(frame.pendingKey), std::move(child));
        frame.pendingKey.reset();
        return std::nullopt;
    }

    std::vector<Frame> frames_;
    std::unordered_map<std::string, Anchor> anchors_;
    std::size_t anchorSerial_ = 0;
    std::size_t aliasWeight_ = 0;
    NodePtr root_;
};

} // namespace

YamlRead readYamlDocument(std::string_view bytes) {
    // The byte-order mark goes before libyaml sees the text: libyaml would count it as a
    // column of the first line.
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    Parser parser(text);
    TreeBuilder builder;
    int documents = 0;
    for (;;) {
        Event event;
        if (!parser.next(event.event)) return YamlRead{nullptr, parserError(parser.state(), text)};
        const yaml_event_t& e = event.event;
        std::optional<ReadError> error;
        switch (e.type) {
        case YAML_DOCUMENT_START_EVENT:
            if (++documents > 1)
                error = errorAt(markOf(e.start_mark), "a second document; the settings file holds exactly one");
            break;
        case YAML_SCALAR_EVENT: error = builder.scalar(e); break;
        case YAML_SEQUENCE_START_EVENT: error = builder.open(e, NodeKind::list, e.data.sequence_start.anchor); break;
        case YAML_MAPPING_START_EVENT: error = builder.open(e, NodeKind::mapping, e.data.mapping_start.anchor); break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: error = builder.close(); break;
        case YAML_ALIAS_EVENT: error = builder.alias(e); break;
        case YAML_STREAM_END_EVENT: return YamlRead{builder.root(), std::nullopt};
        default: break;
        }
        if (error) return YamlRead{nullptr, std::move(error)};
    }
}

std::string describeReadError(std::string_view fileName, const ReadError& error) {
    return std::string(fileName) + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) + ": " +
           error.problem;
}

} // namespace rawspool
