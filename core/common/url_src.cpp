// The URL parser's sources, built once here (Debian ships the URL library as headers only).
#include <boost/url/src.hpp>
