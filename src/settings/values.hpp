// The values of a settings file: the node tree, the core-schema resolution of plain scalars,
// the text form of a value, the integer grammar and the numeric address check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rawspool {

enum class NodeKind { null, boolean, integer, floating, text, mapping, list };

// How a scalar was written; only untagged plain scalars are resolved to a type.
enum class ScalarStyle { plain, singleQuoted, doubleQuoted, literal, folded };

struct Node;
// Nodes are shared, so an alias costs one pointer however large the anchored node is.
using NodePtr = std::shared_ptr<const Node>;

struct Node {
    NodeKind kind = NodeKind::null;
    ScalarStyle style = ScalarStyle::plain; // scalars only
    std::string tag;                        // as libyaml reports it; empty when untagged
    bool boolean = false;
    std::int64_t integer = 0;
    double floating = 0.0;
    std::string text;                                  // text scalars
    std::vector<std::pair<NodePtr, NodePtr>> entries;  // mapping, in file order
    std::vector<NodePtr> items;                        // list, in file order
    std::size_t hash = 0; // of the value however written; equal values hash alike
    // Nodes and characters the value stands for with every alias in it written out: what
    // its text form and comparisons cost.
    std::size_t weight = 0;
    // Where the value starts in the file (1-based line and column, in characters); 0 for a
    // node not read from a file. An alias shares its anchor's node, and so its position.
    std::size_t line = 0, column = 0;
    // A plain scalar resolved to another kind than text, as it stood in the file (0x10 for
    // the integer 16), so that a message can quote it.
    std::string written;
};

// A scalar as read: an untagged plain scalar is resolved by the YAML 1.2 core schema, every
// other scalar is text.
Node scalarNode(std::string value, ScalarStyle style, std::string tag);

// The hash that sameValue agrees with; call once a collection node is complete.
std::size_t valueHash(const Node& node);

// Whether two nodes hold the same value, however each was written (16 and 0x10, a plain and a
// quoted key, mappings with the same entries in another order). Two NaNs are the same value
// here: as keys they could never be told apart.
bool sameValue(const Node& a, const Node& b);

// The text form of a value, used by the echo and by the rules.
std::string textForm(const Node& node);

// A floating-point number in its shortest round-trip form, always with "." or an exponent.
std::string floatText(double value);

// The integer grammar: optional white space, at most one sign, then 0x/0X and hex digits or
// decimal digits. A hex value without a minus sign may use all 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);

// A numeric IPv4 address in dotted form, or a numeric IPv6 address with an optional "%scope".
bool isNumericAddress(std::string_view text);

} // namespace rawspool
