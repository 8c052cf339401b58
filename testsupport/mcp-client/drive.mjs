// Drives an MCP server over standard input and output with the official SDK client and prints
// one JSON line per step, so a test can check what a standard client sees.
//
//   node drive.mjs '<steps as JSON>' <server program> [server arguments...]
//
// Steps: {"op":"ping"}, {"op":"list"}, {"op":"call","name":…,"arguments":…,"abortAfterMs":…},
// {"op":"parallel","steps":[…]} (run at once, results in step order), {"op":"close"}.
// The first line printed is the handshake: the server's version, name and instructions.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { appendFileSync } from "node:fs";

const [stepsText, command, ...args] = process.argv.slice(2);
const steps = JSON.parse(stepsText);

const transport = new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" });
const client = new Client({ name: process.env.MCP_CLIENT_NAME || "ostrel-test-client", version: "1.0.0" });

// Each line printed also adds a byte to MCP_DRIVE_PROGRESS (when set), so a waiting test sees the
// steps answer one by one and can stop at one that never does.
function say(value) {
    console.log(JSON.stringify(value));
    if (process.env.MCP_DRIVE_PROGRESS)
        appendFileSync(process.env.MCP_DRIVE_PROGRESS, "\n");
}

function failure(error) {
    return { error: String(error?.message ?? error), code: error?.code ?? null };
}

async function run(step) {
    try {
        switch (step.op) {
        case "ping":
            return { ping: await client.ping() };
        case "list":
            return { tools: (await client.listTools()).tools };
        case "call": {
            const controller = new AbortController();
            if (step.abortAfterMs !== undefined)
                setTimeout(() => controller.abort("stopped by the test"), step.abortAfterMs);
            const result = await client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined,
                { signal: controller.signal, timeout: step.timeoutMs ?? 60000 });
            return { result };
        }
        case "parallel":
            return { results: await Promise.all(step.steps.map(run)) };
        case "close":
            await client.close();
            return { closed: true };
        default:
            return { error: "unknown step " + step.op };
        }
    } catch (error) {
        return failure(error);
    }
}

try {
    await client.connect(transport);
} catch (error) {
    say({ handshake: failure(error) });
    process.exit(1);
}
say({ handshake: { server: client.getServerVersion(), instructions: client.getInstructions() ?? null,
    capabilities: client.getServerCapabilities() } });
for (const step of steps)
    say(await run(step));
await client.close().catch(() => {});
process.exit(0);
