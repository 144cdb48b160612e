#!/usr/bin/env python3
"""A minimal MCP server over stdio (newline-delimited JSON-RPC 2.0).

One tool, "now": the current date and time in a given IANA time zone
(default: $CLOCK_DEFAULT_TZ, else UTC). Standard library only; it reads
nothing but its input and writes nothing but its answers.
"""
import json
import os
import sys
from datetime import datetime, timezone

try:
    from zoneinfo import ZoneInfo
except ImportError:  # Python < 3.9
    ZoneInfo = None

TOOL = {
    "name": "now",
    "description": "Current date and time (ISO 8601) in an IANA time zone such as Europe/Berlin.",
    "inputSchema": {
        "type": "object",
        "properties": {"timezone": {"type": "string", "description": "IANA time zone name"}},
    },
}


def now_in(zone_name):
    if not zone_name or zone_name.upper() == "UTC" or ZoneInfo is None:
        return datetime.now(timezone.utc).isoformat(timespec="seconds"), "UTC"
    return datetime.now(ZoneInfo(zone_name)).isoformat(timespec="seconds"), zone_name


def handle(method, params):
    if method == "initialize":
        return {
            "protocolVersion": params.get("protocolVersion", "2024-11-05"),
            "capabilities": {"tools": {}},
            "serverInfo": {"name": "clock", "version": "1.0.0"},
        }
    if method == "ping":
        return {}
    if method == "tools/list":
        return {"tools": [TOOL]}
    if method == "tools/call":
        if params.get("name") != "now":
            raise LookupError("unknown tool: %s" % params.get("name"))
        args = params.get("arguments") or {}
        zone = args.get("timezone") or os.environ.get("CLOCK_DEFAULT_TZ", "UTC")
        try:
            stamp, used = now_in(zone)
        except Exception as e:  # unknown zone and the like
            return {"content": [{"type": "text", "text": "error: %s" % e}], "isError": True}
        return {"content": [{"type": "text", "text": "%s (%s)" % (stamp, used)}]}
    raise NotImplementedError(method)


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            msg = json.loads(line)
        except ValueError:
            reply = {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "parse error"}}
            print(json.dumps(reply), flush=True)
            continue
        if "id" not in msg:  # a notification: nothing to answer
            continue
        reply = {"jsonrpc": "2.0", "id": msg["id"]}
        try:
            reply["result"] = handle(msg.get("method"), msg.get("params") or {})
        except NotImplementedError as e:
            reply["error"] = {"code": -32601, "message": "method not found: %s" % e}
        except Exception as e:
            reply["error"] = {"code": -32602, "message": str(e)}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
