#include "messages/messages.hpp"

// Writers and strict readers follow.
