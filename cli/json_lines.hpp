#pragma once
// Machine-readable output: with --json, standard output carries one JSON object per line.
// Objects are nlohmann::json values, whose members come out in ascending byte order of their
// names; every line goes through emit_json_line under the standard-output lock.

#include "core/failure.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>

namespace nilvo::cli {

// Set once, right after the command line is parsed, before any task exists.
void set_json_mode(bool on);
bool json_mode();

// The compact text of one line (without the line feed): no spaces, RFC 8259 escapes with
// lower-case hex, non-ASCII as is, non-finite numbers as null.
std::string json_line_text(const nlohmann::json& value);

// Writes the line and a line feed to standard output when JSON mode is on (flushes; a failed
// flush is ignored); otherwise drops the value.
void emit_json_line(const nlohmann::json& value);
// Writes several lines at once, in order, with one write to standard output (a folder of many
// small files tells thousands of file events at the end of a fast transfer).
void emit_json_lines(std::span<const nlohmann::json> values);

// {"event":"error","kind":…,"message":…,"transient":…}: the failure's class (a text alone is
// classed by its words).
nlohmann::json error_event(const core::Failure& failure);
nlohmann::json error_event(std::string_view message);
// 3 for the VersionMismatch class, 2 for a --files index the offer lacks, 1 otherwise.
int error_exit_code(const core::Failure& failure);
int error_exit_code(std::string_view message);

// The final error line "nilvo: error: {message}\n". The message may come from a peer or a
// server: it goes through the terminal sanitiser, so it cannot move the cursor, clear the
// screen or forge a line of its own. The program's own hint lines below the text ("Hint: …")
// stay lines.
std::string failure_line(std::string_view message);

// Writes the failure line to standard error and the error event (whose "message" is the text
// unchanged, JSON-escaped); returns the exit code (the caller ends the process). A text alone is
// classed by its words.
int report_failure(const core::Failure& failure);
int report_failure(std::string_view message);

}  // namespace nilvo::cli
