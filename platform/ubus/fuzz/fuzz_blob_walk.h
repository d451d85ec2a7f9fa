// What the bus's users do with blobmsg that came off a socket, shared by the
// bus fuzz targets. Any read outside the bytes given is the sanitizers' to
// report; the walks themselves check only the promises the parsers make.
#pragma once

#include <libubox/blobmsg.h>

namespace fuzzblob {

// A message (the container attribute whose payload is the members, as a
// method handler gets it): blobmsg_parse with a policy of every type, each
// member read as a handler reads it, positional parsing, container checks and
// the JSON printing of the command-line client.
void walkMessage(blob_attr *msg);

// A SIGNATURE attribute: the daemon's check of its method tables, then the
// client's listing of each table.
void walkSignature(blob_attr *sig);

}  // namespace fuzzblob
