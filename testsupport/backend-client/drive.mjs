// Runs the backend operations the application uses through the official JavaScript client
// against the loopback stand-in, and prints one JSON line per check: {"check", "ok", "seen"}.
// Argument: a JSON object with url, key, password, owner (an e-mail), second (the e-mail of an
// account with an authenticator app) and secret (that app's base32 secret).

import { createHmac } from "node:crypto";
import { createClient } from "@supabase/supabase-js";
import WebSocket from "ws";

const given = JSON.parse(process.argv[2]);
// Node.js before 22 has no WebSocket of its own: the client takes the one it depends on.
const options = { auth: { persistSession: false, autoRefreshToken: false }, realtime: { transport: WebSocket } };
let accessToken = () => "";

function report(check, ok, seen) {
    process.stdout.write(JSON.stringify({ check, ok: Boolean(ok), seen: seen ?? null }) + "\n");
}

function totp(secret) {
    const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    let bits = "";
    for (const c of secret.replace(/=+$/, "").toUpperCase())
        bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
    const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
    const step = Buffer.alloc(8);
    step.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000 / 30)));
    const digest = createHmac("sha1", key).update(step).digest();
    const offset = digest[digest.length - 1] & 15;
    return String((digest.readUInt32BE(offset) & 0x7fffffff) % 1000000).padStart(6, "0");
}

function within(ms, promise) {
    return Promise.race([promise, new Promise((_, fail) => setTimeout(() => fail(new Error("timed out")), ms))]);
}

async function main() {
    const owner = createClient(given.url, given.key, options);
    const signedIn = await owner.auth.signInWithPassword({ email: given.owner, password: given.password });
    report("password sign-in", signedIn.data.session && !signedIn.error, signedIn.error?.message);
    const me = signedIn.data.user.id;

    const refreshed = await owner.auth.refreshSession();
    accessToken = () => refreshed.data.session.access_token;
    report("refresh grant", refreshed.data.session && refreshed.data.session.refresh_token !== signedIn.data.session.refresh_token,
           refreshed.error?.message);

    const org = await owner.rpc("create_org", { p_name: "Acme" });
    report("procedure", org.data?.id && !org.error, org.error?.message);
    const orgId = org.data.id;

    const orgs = await owner.from("orgs").select("id,name").eq("id", orgId);
    report("filtered read", orgs.data?.length === 1 && orgs.data[0].name === "Acme", orgs.error?.message);

    const name = "Ann (owner), A: a.b";
    const renamed = await owner.from("profiles").update({ display_name: name }).eq("user_id", me).select("user_id");
    report("update returning named columns", renamed.data?.length === 1, renamed.error?.message);

    const cards = await owner.from("profiles").select("user_id,email,display_name,public_key").in("display_name", [name, "a,b)"]);
    report("list filter with reserved characters", cards.data?.length === 1 && cards.data[0].user_id === me, cards.error?.message);

    const everything = await owner.from("profiles").select("*");
    report("sealed columns refused to a table read", everything.error?.code === "42501" && everything.status === 403,
           { status: everything.status, code: everything.error?.code });

    const own = await owner.rpc("own_profile");
    report("own whole profile", Array.isArray(own.data) && own.data.length === 1 && "enc_private_key" in own.data[0],
           own.error?.message);

    const joined = await owner.from("org_members").insert({ org_id: orgId, user_id: me, role: "admin" });
    report("membership insert refused", joined.error?.code === "42501", { status: joined.status, code: joined.error?.code });

    // Storage: the official client sends a Blob as a multipart form; the object is its bytes.
    const path = `${orgId}/rec-1/0.bin`;
    const bytes = new Uint8Array([1, 2, 3, 0, 255]);
    const stored = await owner.storage.from("team-recordings").upload(path, new Blob([bytes]), { upsert: false });
    report("multipart upload", stored.data && !stored.error, stored.error?.message);
    const again = await owner.storage.from("team-recordings").upload(path, new Blob([bytes]), { upsert: false });
    report("duplicate upload refused as the hosted service refuses it",
           again.error && String(again.error.statusCode) === "409" && again.error.message === "The resource already exists",
           { statusCode: again.error?.statusCode, status: again.error?.status, message: again.error?.message });

    // Realtime: a filtered binding receives the change, routed by its id.
    await owner.realtime.setAuth(accessToken());
    const events = [];
    let arrived;
    const arrival = new Promise((resolve) => { arrived = resolve; });
    const channel = owner.channel("people").on(
        "postgres_changes", { event: "*", schema: "public", table: "groups", filter: `org_id=eq.${orgId}` },
        (change) => { events.push(change); arrived(); });
    const subscribed = await within(10000, new Promise((resolve) => channel.subscribe((status) => {
        if (status === "SUBSCRIBED" || status === "CHANNEL_ERROR" || status === "TIMED_OUT")
            resolve(status);
    })));
    report("realtime join", subscribed === "SUBSCRIBED", subscribed);
    const group = await owner.from("groups").insert({ org_id: orgId, name: "night" }).select("id");
    try {
        await within(10000, arrival);
    } catch (error) {
    }
    report("realtime change with a filter", events.length === 1 && events[0].eventType === "INSERT" && events[0].new?.name === "night",
           { events: events.length, insert: group.error?.message });
    await owner.removeChannel(channel);

    // The protocol's version 2.0.0 (arrays), which newer clients speak, with the filter echoed.
    const socket = new WebSocket(`${given.url.replace(/^http/, "ws")}/realtime/v1/websocket?apikey=${given.key}&vsn=2.0.0`);
    const reply = await within(10000, new Promise((resolve, fail) => {
        socket.on("error", fail);
        socket.on("open", () => socket.send(JSON.stringify(["1", "1", "realtime:v2", "phx_join", {
            config: { postgres_changes: [{ event: "*", schema: "public", table: "groups", filter: `org_id=eq.${orgId}` }] },
            access_token: (accessToken()),
        }])));
        socket.on("message", (data) => resolve(JSON.parse(String(data))));
    })).catch((error) => String(error));
    socket.close();
    const bindings = Array.isArray(reply) ? reply[4]?.response?.postgres_changes : null;
    report("realtime protocol 2.0.0", Array.isArray(reply) && reply[0] === "1" && reply[3] === "phx_reply"
           && reply[4]?.status === "ok" && bindings?.[0]?.filter === `org_id=eq.${orgId}` && Number.isInteger(bindings?.[0]?.id),
           reply);

    // A second factor: the password changes only at aal2.
    const second = createClient(given.url, given.key, options);
    await second.auth.signInWithPassword({ email: given.second, password: given.password });
    const early = await second.auth.updateUser({ password: "another horse 12" });
    report("password change refused at aal1", early.error?.code === "insufficient_aal" && early.error?.status === 401,
           { status: early.error?.status, code: early.error?.code });
    const factors = await second.auth.mfa.listFactors();
    const factor = factors.data?.totp?.[0];
    const verified = await second.auth.mfa.challengeAndVerify({ factorId: factor?.id, code: totp(given.secret) });
    report("second factor", !verified.error, verified.error?.message);
    const later = await second.auth.updateUser({ password: "another horse 12" });
    report("password change at aal2", !later.error, later.error?.message);

    const out = await owner.auth.signOut();
    report("sign-out", !out.error, out.error?.message);
}

main().then(() => process.exit(0), (error) => {
    report("driver", false, String(error?.stack ?? error));
    process.exit(1);
});
