// Connection threads call this before anything that may keep them waiting (a slow
// peer, a gateway program, a paced stream): the listener then makes sure another
// thread is accepting new connections meanwhile. Outside a connection thread it
// does nothing.
#pragma once

namespace mw {

void BeforeBlocking();

}  // namespace mw
