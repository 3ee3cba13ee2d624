#pragma once
// Desktop following. On X the "input desktop" is the X display of the session that
// is active at the console; each capture or input thread keeps its own connection
// target and notices when the active display changes, so it can reconnect.

#include <string>

namespace kestro::x11 {

// The display that should receive input now. Starts as $DISPLAY; whoever tracks the
// active session (the host agent) moves it.
void set_input_display(std::string name);
std::string input_display();

// Attaches the calling thread to the current input display. True only when the thread
// has just moved to a display of a different name (the first successful call included).
bool follow_input_desktop();

// The display the calling thread is attached to; empty before its first switch.
std::string current_desktop_name();

}  // namespace kestro::x11
