// Reading the settings file's bytes as one YAML document into the node tree, with libyaml.
// A reading error is a value here; the loader decides what it does to the process.
#pragma once

#include "settings/values.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rawspool {

// Where the reader stopped (1-based line and column, the column counted in characters) and why.
struct ReadError {
    std::size_t line = 1;
    std::size_t column = 1;
    std::string problem;
};

// Either the document's top-level node (a null node for a stream with no document), or the error.
struct YamlRead {
    NodePtr root;
    std::optional<ReadError> error;
};

// Collections nested deeper than this are refused, so that walking the tree cannot exhaust
// the stack.
inline constexpr std::size_t kMaxNesting = 512;

// Aliases may add at most this much weight (nodes and characters) to a document, so that a
// small file cannot stand for a tree whose echo would never end.
inline constexpr std::size_t kMaxAliasWeight = std::size_t{1} << 20;

// Parses UTF-8 bytes (a leading byte-order mark is skipped; CR LF, LF and CR end lines) as
// exactly one YAML document. Besides libyaml's own errors, a repeated key in one mapping, a
// second document, an alias to an undefined or enclosing anchor and aliases that expand the
// document beyond kMaxAliasWeight are reading errors.
YamlRead readYamlDocument(std::string_view bytes);

// The one-line message for standard error: "<file>:<line>:<column>: <problem>".
std::string describeReadError(std::string_view fileName, const ReadError& error);

} // namespace rawspool
