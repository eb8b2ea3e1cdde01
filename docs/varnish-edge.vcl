# Varnish as the edge in front of a launcher mirror's origin (docs/nginx-origin.conf), the way a
# CDN sits in front of object storage. Change the backend to your origin; the rest is ready.
#   res/         version folders: kept for as long as the origin allows (a year, immutable)
#   serverlist/  the server configuration documents and their envelopes (.sig, .pair.sig):
#                stored, but revalidated with the origin at every request (a 304 when unchanged)
vcl 4.1;

backend origin {
    .host = "127.0.0.1";
    .port = "8080";
}

sub vcl_recv {
    # Reports go to their collector, never to a cache.
    if (req.url ~ "^/gamereport/") {
        return (pass);
    }
    # The publisher's own files are not for devices.
    if (req.url ~ "^/res/release-history\.jsonl" || req.url ~ "^/res/\.") {
        return (synth(404));
    }
    # The launcher adds ?_t=<time> to every document request: one cached copy serves them all.
    if (req.url ~ "^/serverlist/") {
        set req.url = regsub(req.url, "\?.*$", "");
    }
}

sub vcl_backend_response {
    # A missing file is not remembered: a device that asks before an upload finishes gets the
    # file at its next request.
    if (beresp.status >= 400) {
        set beresp.ttl = 0s;
        set beresp.grace = 0s;
        set beresp.uncacheable = true;
        return (deliver);
    }
    # The documents change at every promote, halt and rollback. Stored for a millisecond and then
    # kept, so a later request asks the origin with If-None-Match / If-Modified-Since and most
    # answers are a 304 (an object stored with no lifetime at all is never looked up again, so
    # it could not be revalidated).
    if (bereq.url ~ "^/serverlist/") {
        set beresp.ttl = 0.001s;
        set beresp.grace = 0s;
        set beresp.keep = 1h;
        return (deliver);
    }
}
