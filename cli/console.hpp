#pragma once
// Whole texts to the terminal: one write and a flush each, under one lock, so lines of the two
// streams keep their order.
//
// Standard error may hold one status line: a meter redrawn in place ("\r" and its text, no line
// feed). Any other text written while it is up ends it first: the meter's line is cleared, so no
// message lands on the meter's text; the meter draws itself again on its next redraw. A text
// that begins with "\r" takes the meter's place itself (a meter's closing line or its own
// clearing), and one that begins with "\n" ends the meter's line and keeps it.

#include <string_view>

namespace nilvo::cli {

void print_stdout(std::string_view text);
void print_stderr(std::string_view text);

// Draws the status line: `text` as it is (the caller begins it with "\r").
void draw_status_line(std::string_view text);

// Ends the status line where it stands (a line feed), keeping the meter's last state on screen;
// nothing when none is up.
void end_status_line();

// Erases the status line (blanks over it, the cursor back at its start); nothing when none is up,
// so a standard error that no meter drew on (a file, or --json) gets no erasing characters.
void clear_status_line();

}  // namespace nilvo::cli
