-- What a hosted project provides before the project's own migrations run: the request
-- roles, the auth schema with its users, sessions and refresh tokens and the helpers that
-- read the signed-in user from the request, and the storage schema. Loaded by the stand-in
-- into a fresh database, then backend/migrations/*.sql on top.

create role anon nologin noinherit;
create role authenticated nologin noinherit;
create role service_role nologin noinherit bypassrls;

create schema auth;
create schema storage;

create table auth.users (
    id uuid primary key default gen_random_uuid(),
    email text unique,
    encrypted_password text not null default '',
    email_confirmed_at timestamptz,
    raw_user_meta_data jsonb not null default '{}',
    raw_app_meta_data jsonb not null default '{"provider": "email", "providers": ["email"]}',
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

create table auth.sessions (
    id uuid primary key default gen_random_uuid(),
    user_id uuid not null references auth.users (id) on delete cascade,
    aal text not null default 'aal1',
    method text not null default 'password',
    -- Methods proved after the first, in order ("totp"): they join the token's "amr".
    later_methods text[] not null default '{}',
    -- The identity provider of a single sign-on: its "amr" entry names it.
    sso_provider_id uuid,
    created_at timestamptz not null default now(),
    ended_at timestamptz
);

-- Second factors: authenticator apps ("totp", with their base32 secret).
create table auth.mfa_factors (
    id uuid primary key default gen_random_uuid(),
    user_id uuid not null references auth.users (id) on delete cascade,
    friendly_name text,
    factor_type text not null check (factor_type in ('totp', 'webauthn', 'phone')),
    status text not null default 'unverified' check (status in ('unverified', 'verified')),
    secret text,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

-- Sign-in passkeys, apart from the second factors: the credential's id and COSE public key.
create table auth.webauthn_credentials (
    id uuid primary key default gen_random_uuid(),
    user_id uuid not null references auth.users (id) on delete cascade,
    friendly_name text,
    credential_id bytea not null unique,
    public_key bytea not null,
    sign_count bigint not null default 0,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

create table auth.mfa_challenges (
    id uuid primary key default gen_random_uuid(),
    factor_id uuid not null references auth.mfa_factors (id) on delete cascade,
    created_at timestamptz not null default now(),
    verified_at timestamptz
);

-- Codes of the browser flows (provider, single sign-on, the reset link), each spent once
-- with the verifier whose S256 challenge it was made for.
create table auth.flow_state (
    auth_code text primary key,
    user_id uuid not null references auth.users (id) on delete cascade,
    code_challenge text,
    method text not null,
    sso_provider_id uuid,
    created_at timestamptz not null default now(),
    used boolean not null default false
);

-- Single sign-on: each registered identity provider and the domains it signs in.
create table auth.sso_providers (
    id uuid primary key default gen_random_uuid(),
    created_at timestamptz not null default now()
);
create table auth.sso_domains (
    id uuid primary key default gen_random_uuid(),
    sso_provider_id uuid not null references auth.sso_providers (id) on delete cascade,
    domain text not null unique,
    created_at timestamptz not null default now()
);

-- Recovery e-mails: the code typed by the person and the token of the link.
create table auth.recovery (
    token text primary key,
    code text not null,
    user_id uuid not null references auth.users (id) on delete cascade,
    code_challenge text,
    redirect_to text,
    created_at timestamptz not null default now(),
    used boolean not null default false
);

-- Each refresh hands out a child of the token it spent (parent); spent tokens keep when.
create table auth.refresh_tokens (
    token text primary key,
    session_id uuid not null references auth.sessions (id) on delete cascade,
    parent text,
    revoked boolean not null default false,
    revoked_at timestamptz,
    created_at timestamptz not null default now()
);

-- The request's claims, as the stand-in sets them for each transaction.
create function auth.jwt() returns jsonb language sql stable as $$
    select coalesce(nullif(current_setting('request.jwt.claims', true), ''), '{}')::jsonb
$$;
create function auth.uid() returns uuid language sql stable as $$
    select nullif(auth.jwt() ->> 'sub', '')::uuid
$$;
create function auth.email() returns text language sql stable as $$
    select auth.jwt() ->> 'email'
$$;
create function auth.role() returns text language sql stable as $$
    select auth.jwt() ->> 'role'
$$;

create table storage.buckets (
    id text primary key,
    name text not null unique,
    public boolean not null default false,
    created_at timestamptz not null default now()
);

create table storage.objects (
    id uuid primary key default gen_random_uuid(),
    bucket_id text not null references storage.buckets (id),
    name text not null,
    owner uuid default auth.uid(),
    data bytea not null,
    created_at timestamptz not null default now(),
    unique (bucket_id, name)
);
alter table storage.objects enable row level security;

-- The folder names of an object path: "a/b/c.bin" gives {a,b}.
create function storage.foldername(name text) returns text[] language sql immutable as $$
    select (string_to_array(name, '/'))[1:greatest(array_length(string_to_array(name, '/'), 1) - 1, 0)]
$$;

grant usage on schema public, auth, storage to anon, authenticated, service_role;
grant execute on all functions in schema auth to anon, authenticated, service_role;
grant execute on function storage.foldername(text) to anon, authenticated, service_role;
grant select on storage.buckets to anon, authenticated, service_role;
grant select, insert on storage.objects to authenticated, service_role;

-- As on the hosted service: the request roles hold table rights, and row-level security
-- decides which rows they reach.
alter default privileges in schema public grant all on tables to anon, authenticated, service_role;
alter default privileges in schema public grant all on sequences to anon, authenticated, service_role;
alter default privileges in schema public grant execute on functions to anon, authenticated, service_role;

-- Live row changes: the hosted service streams the tables of this publication to its realtime
-- sockets. Here each published table gets a trigger (added by the stand-in once the migrations
-- have run) that hands the change to the stand-in's socket server.
create publication supabase_realtime;
create schema realtime;
create function realtime.notify_change() returns trigger
    language plpgsql security definer set search_path = public as $$
begin
    perform pg_notify('ostrel_realtime', json_build_object(
        'table', tg_table_name, 'type', tg_op,
        'record', case when tg_op = 'DELETE' then null else to_jsonb(new) end,
        'old_record', case when tg_op = 'INSERT' then null else to_jsonb(old) end)::text);
    return null;
end
$$;
