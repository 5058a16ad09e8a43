#!/usr/bin/env python3
# Stands in for Claude Code's command-line tool: records every call (one JSON array of
# its arguments per line in $FAKE_CLAUDE_LOG) and edits the user-level mcpServers of
# .claude.json as the real tool's `mcp add/remove --scope user` do. FAKE_CLAUDE_MODE
# makes it fail: "fail" (exit 1 after 1,000 characters of output), "hang" (writes its
# pid to $FAKE_CLAUDE_LOG.pid and never ends), "noop" (succeeds without writing).
import json, os, sys, time

args = sys.argv[1:]
with open(os.environ["FAKE_CLAUDE_LOG"], "a") as log:
    log.write(json.dumps(args) + "\n")
mode = os.environ.get("FAKE_CLAUDE_MODE", "")
if mode == "fail":
    sys.stdout.write("x" * 600)
    sys.stderr.write("y" * 400)
    sys.exit(1)
if mode == "hang":
    with open(os.environ["FAKE_CLAUDE_LOG"] + ".pid", "w") as f:
        f.write(str(os.getpid()))
    while True:
        time.sleep(1)
if mode == "noop":
    sys.exit(0)
folder = os.environ.get("CLAUDE_CONFIG_DIR") or os.environ["HOME"]
path = os.path.join(folder, ".claude.json")
config = {}
if os.path.exists(path):
    with open(path) as f:
        config = json.load(f)
servers = config.setdefault("mcpServers", {})
if args[:4] == ["mcp", "add", "--scope", "user"] and args[5] == "--":
    servers[args[4]] = {"type": "stdio", "command": args[6], "args": args[7:], "env": {}}
elif args[:4] == ["mcp", "remove", "--scope", "user"]:
    if args[4] not in servers:
        sys.stderr.write("No MCP server found with name: " + args[4])
        sys.exit(1)
    del servers[args[4]]
else:
    sys.stderr.write("unknown command")
    sys.exit(2)
with open(path, "w") as f:
    json.dump(config, f, indent=2)
print("done")
