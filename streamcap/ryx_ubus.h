// The bus side of streamcap: serves "stream.audio" / "stream.video" for the
// streams that the stream word selects.
#pragma once

// Runs the bus service for the stream word ("audio", "video" or
// "audio_video") on the calling thread (the bus thread) and returns when its
// event loop has been ended by ryx_ubus_cancel().
void ryx_ubus_setup(const char *word);

// Ends the bus event loop. Safe to call from any thread, also before
// ryx_ubus_setup() has started (the loop then ends at once).
void ryx_ubus_cancel(void);
