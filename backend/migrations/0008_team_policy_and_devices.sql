-- This file was first published as 0003_team_policy_and_devices.sql, beside
-- 0003_second_step.sql; two files of one version number make migration tools fail or skip one.
-- It needs nothing of 0004 to 0007, so it runs after them here unchanged. A project that
-- already applied it under the old name marks version 0008 as applied instead of running it
-- again (see backend/README.md).
--
-- The organisation layer: each member's policy document (rights, AI rules, audit settings,
-- the administrators' signing keys), the sealed audit events and session recordings members
-- upload, and the signed commands administrators leave for a device. Members write only into
-- their own organisation; devices poll and acknowledge without a session, with a poll token
-- the backend keeps only as a hash.

-- Settings ------------------------------------------------------------------------------

-- One row per organisation. "ai" is the AI section of the policy document as its members
-- read it ("version", "defaultAction", "rules", ...); a missing row reads as the defaults.
create table public.team_settings (
    org_id uuid primary key references public.orgs (id) on delete cascade,
    poll_seconds integer not null default 300 check (poll_seconds between 60 and 3600),
    ai jsonb not null default '{}' check (jsonb_typeof(ai) = 'object'),
    audit_enabled boolean not null default false,
    log_human_commands boolean not null default true,
    record_sessions boolean not null default false,
    max_recording_mb integer not null default 200 check (max_recording_mb > 0),
    updated_at timestamptz not null default now()
);

-- The organisation's audit keys, one per epoch; the newest epoch is the one members seal for.
-- The private half never reaches the backend.
create table public.team_audit_keys (
    org_id uuid not null references public.orgs (id) on delete cascade,
    epoch integer not null check (epoch > 0),
    key_id text not null check (length(key_id) between 1 and 200),
    public_key text not null,
    fingerprint text generated always as (encode(sha256(decode(public_key, 'base64')), 'hex')) stored,
    created_at timestamptz not null default now(),
    primary key (org_id, epoch)
);

-- Rights on one shared item, given to one member or to one group.
create table public.team_grants (
    id uuid primary key default gen_random_uuid(),
    org_id uuid not null references public.orgs (id) on delete cascade,
    item_kind text not null check (item_kind in ('folder', 'client', 'snippet', 'account')),
    item_id uuid not null,
    label text not null default '',
    user_id uuid references auth.users (id) on delete cascade,
    group_id uuid references public.groups (id) on delete cascade,
    rights text[] not null default '{}',
    check ((user_id is null) <> (group_id is null))
);
create index team_grants_org on public.team_grants (org_id);

-- Administrators' command-signing keys (P-256, base64 of the SubjectPublicKeyInfo). The
-- fingerprint is computed here, so it always names the key it sits beside.
create table public.team_admin_sign_keys (
    id uuid primary key default gen_random_uuid(),
    org_id uuid not null references public.orgs (id) on delete cascade,
    user_id uuid not null references auth.users (id) on delete cascade,
    public_key text not null,
    fingerprint text generated always as (encode(sha256(decode(public_key, 'base64')), 'hex')) stored,
    created_at timestamptz not null default now(),
    revoked_at timestamptz
);
create index team_admin_sign_keys_org on public.team_admin_sign_keys (org_id);

alter table public.team_settings enable row level security;
alter table public.team_audit_keys enable row level security;
alter table public.team_grants enable row level security;
alter table public.team_admin_sign_keys enable row level security;

-- Members learn all of this through team_policy_get; only administrators reach the tables.
create policy team_settings_admin on public.team_settings for all to authenticated
    using (public.is_org_admin(org_id)) with check (public.is_org_admin(org_id));
create policy team_audit_keys_admin on public.team_audit_keys for all to authenticated
    using (public.is_org_admin(org_id)) with check (public.is_org_admin(org_id));
create policy team_grants_admin on public.team_grants for all to authenticated
    using (public.is_org_admin(org_id)) with check (public.is_org_admin(org_id));
create policy team_admin_sign_keys_read on public.team_admin_sign_keys for select to authenticated
    using (public.is_org_admin(org_id));
create policy team_admin_sign_keys_add on public.team_admin_sign_keys for insert to authenticated
    with check (public.is_org_admin(org_id) and user_id = auth.uid());
create policy team_admin_sign_keys_revoke on public.team_admin_sign_keys for update to authenticated
    using (public.is_org_admin(org_id)) with check (public.is_org_admin(org_id));

-- The policy document --------------------------------------------------------------------

-- The rights a built-in role gives on every shared item of its organisation.
create function public.team_role_rights(p_role text) returns text[]
    language sql immutable as $$
    select case p_role
        when 'owner' then array['view', 'connect', 'files.read', 'files.write', 'tunnel', 'ai.context',
                                'edit', 'delete', 'share']
        when 'admin' then array['view', 'connect', 'files.read', 'files.write', 'tunnel', 'ai.context',
                                'edit', 'delete', 'share']
        when 'operator' then array['view', 'connect', 'files.read', 'files.write', 'tunnel', 'ai.context']
        when 'readonly' then array['view', 'connect', 'files.read']
        when 'auditor' then array['view']
        else array[]::text[]
    end
$$;

create function public.team_time_text(p_time timestamptz) returns text
    language sql immutable as $$
    select to_char(p_time at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')
$$;

-- team_policy_get: the calling member's policy document. "unchanged" when the etag the caller
-- holds still names the document; "suspended" and "not_member" when the member may not act
-- for the organisation. Every answer carries the database clock as "serverTime".
create function public.team_policy_get(p_org uuid, p_known_etag text default null) returns json
    language plpgsql stable security definer set search_path = public as $$
declare
    member public.org_members;
    custom public.org_roles;
    settings public.team_settings;
    audit_key public.team_audit_keys;
    server_time text := public.team_time_text(now());
    document jsonb;
    tag text;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    select * into member from public.org_members where org_id = p_org and user_id = auth.uid();
    if not found then
        return json_build_object('status', 'not_member', 'serverTime', server_time);
    end if;
    if member.suspended then
        return json_build_object('status', 'suspended', 'serverTime', server_time);
    end if;
    select * into custom from public.org_roles where id = member.custom_role_id;
    select * into settings from public.team_settings where org_id = p_org;
    select * into audit_key from public.team_audit_keys where org_id = p_org order by epoch desc limit 1;

    document := jsonb_build_object(
        'orgId', p_org,
        'pollSeconds', coalesce(settings.poll_seconds, 300),
        'role', member.role,
        'customRole', custom.name,
        'admin', member.role in ('owner', 'admin'),
        'roleDefaultRights', to_jsonb(coalesce(custom.default_rights, public.team_role_rights(member.role))),
        'groups', coalesce((
            select jsonb_agg(jsonb_build_object('id', g.id, 'name', g.name) order by g.name, g.id)
            from public.groups g join public.group_members gm on gm.group_id = g.id
            where g.org_id = p_org and gm.user_id = auth.uid()), '[]'),
        'grants', coalesce((
            select jsonb_agg(jsonb_build_object('kind', t.item_kind, 'id', t.item_id, 'label', t.label,
                                                'rights', to_jsonb(t.rights)) order by t.item_kind, t.item_id, t.id)
            from public.team_grants t
            where t.org_id = p_org
              and (t.user_id = auth.uid()
                   or t.group_id in (select group_id from public.group_members where user_id = auth.uid()))), '[]'),
        'ai', coalesce(settings.ai, '{}'),
        'audit', jsonb_build_object(
            'enabled', coalesce(settings.audit_enabled, false),
            'epoch', coalesce(audit_key.epoch, 0),
            'keyId', audit_key.key_id,
            'publicKey', audit_key.public_key,
            'fingerprint', audit_key.fingerprint,
            'logHumanCommands', coalesce(settings.log_human_commands, true),
            'recordSessions', coalesce(settings.record_sessions, false),
            'maxRecordingMb', coalesce(settings.max_recording_mb, 200)),
        'adminSignKeys', coalesce((
            select jsonb_agg(jsonb_build_object('userId', k.user_id, 'keyId', k.id, 'publicKey', k.public_key,
                                                'fingerprint', k.fingerprint,
                                                'createdAt', public.team_time_text(k.created_at))
                             order by k.created_at, k.id)
            from public.team_admin_sign_keys k
            join public.org_members m on m.org_id = k.org_id and m.user_id = k.user_id
            where k.org_id = p_org and k.revoked_at is null and not m.suspended
              and m.role in ('owner', 'admin')), '[]'));
    document := jsonb_strip_nulls(document);
    tag := md5(document::text);
    if p_known_etag is not null and p_known_etag = tag then
        return json_build_object('status', 'unchanged', 'etag', tag, 'serverTime', server_time);
    end if;
    return (document || jsonb_build_object('status', 'ok', 'etag', tag, 'serverTime', server_time))::json;
end
$$;

-- claim_sso_membership: a person who signed in through single sign-on joins the organisation
-- that owns their e-mail domain. A password sign-in claims nothing, so an address of the
-- domain alone is never enough.
create function public.claim_sso_membership() returns void
    language plpgsql security definer set search_path = public as $$
declare
    domain_org uuid;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    if not exists (select 1 from jsonb_array_elements(coalesce(auth.jwt() -> 'amr', '[]')) a
                   where a ->> 'method' like 'sso%') then
        return;
    end if;
    select org_id into domain_org from public.team_sso_domains
    where domain = lower(split_part(coalesce(auth.email(), ''), '@', 2));
    if domain_org is null then
        return;
    end if;
    insert into public.org_members (org_id, user_id, role) values (domain_org, auth.uid(), 'operator')
    on conflict (org_id, user_id) do nothing;
end
$$;

-- Audit events ----------------------------------------------------------------------------

create table public.team_audit_events (
    org_id uuid not null references public.orgs (id) on delete cascade,
    id uuid not null,
    device_id uuid not null,
    user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    occurred_at timestamptz not null,
    kind text not null check (length(kind) <= 48 and kind ~ '^[a-z][a-z0-9_]*(\.[a-z0-9_]+)*$'),
    session_id uuid,
    size_bytes bigint not null default 0,
    epoch integer not null,
    payload text not null check (length(payload) <= 140000),
    received_at timestamptz not null default now(),
    primary key (org_id, id)
);

-- The two refusals a device gives up a row for: a time the spool could never have held, and
-- an epoch the organisation has no key for. An outsider is refused before either is looked at.
create function public.team_check_audit_event() returns trigger
    language plpgsql security definer set search_path = public as $$
begin
    if not public.is_org_member(new.org_id) then
        raise exception 'permission denied for table team_audit_events' using errcode = '42501';
    end if;
    if new.occurred_at < now() - interval '90 days' or new.occurred_at > now() + interval '1 day' then
        raise exception 'event_time_out_of_range';
    end if;
    if not exists (select 1 from public.team_audit_keys where org_id = new.org_id and epoch = new.epoch) then
        raise exception 'unknown_epoch';
    end if;
    return new;
end
$$;
create trigger team_check_audit_event before insert on public.team_audit_events
    for each row execute function public.team_check_audit_event();

alter table public.team_audit_events enable row level security;
create policy team_audit_events_add on public.team_audit_events for insert to authenticated
    with check (user_id = auth.uid() and public.is_org_member(org_id));
create policy team_audit_events_read on public.team_audit_events for select to authenticated
    using (public.is_org_admin(org_id));

-- Session recordings ------------------------------------------------------------------------

create table public.team_recordings (
    id uuid primary key,
    org_id uuid not null references public.orgs (id) on delete cascade,
    device_id uuid not null,
    session_id uuid,
    user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    epoch integer not null,
    wrapped_key text not null,
    started_at text not null,
    status text not null default 'open' check (status in ('open', 'closed', 'aborted')),
    closed_at timestamptz,
    created_at timestamptz not null default now()
);

create table public.team_recording_chunks (
    recording_id uuid not null references public.team_recordings (id) on delete cascade,
    idx integer not null check (idx >= 0),
    size_bytes bigint not null check (size_bytes >= 0),
    created_at timestamptz not null default now(),
    primary key (recording_id, idx)
);

-- A recording starts only while its organisation records sessions; chunks join only an open
-- recording of the caller's.
create function public.team_check_recording() returns trigger
    language plpgsql security definer set search_path = public as $$
begin
    if not public.is_org_member(new.org_id) then
        raise exception 'permission denied for table team_recordings' using errcode = '42501';
    end if;
    if not coalesce((select record_sessions from public.team_settings where org_id = new.org_id), false) then
        raise exception 'recording_disabled';
    end if;
    new.status := 'open';
    new.closed_at := null;
    return new;
end
$$;
create trigger team_check_recording before insert on public.team_recordings
    for each row execute function public.team_check_recording();

create function public.team_check_recording_chunk() returns trigger
    language plpgsql security definer set search_path = public as $$
declare
    recording public.team_recordings;
begin
    select * into recording from public.team_recordings where id = new.recording_id and user_id = auth.uid();
    if not found or not public.is_org_member(recording.org_id) then
        raise exception 'not_found' using errcode = '42501';
    end if;
    if recording.status <> 'open' then
        raise exception 'recording_closed';
    end if;
    return new;
end
$$;
create trigger team_check_recording_chunk before insert on public.team_recording_chunks
    for each row execute function public.team_check_recording_chunk();

alter table public.team_recordings enable row level security;
alter table public.team_recording_chunks enable row level security;
create policy team_recordings_add on public.team_recordings for insert to authenticated
    with check (user_id = auth.uid() and public.is_org_member(org_id));
create policy team_recordings_read on public.team_recordings for select to authenticated
    using (public.is_org_admin(org_id));
-- Members read no recordings, so the rule asks through a function that may.
create function public.team_is_own_recording(p_recording uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select exists (select 1 from public.team_recordings r
                   where r.id = p_recording and r.user_id = auth.uid() and public.is_org_member(r.org_id))
$$;
create policy team_recording_chunks_add on public.team_recording_chunks for insert to authenticated
    with check (public.team_is_own_recording(recording_id));
create policy team_recording_chunks_read on public.team_recording_chunks for select to authenticated
    using (exists (select 1 from public.team_recordings r where r.id = recording_id and public.is_org_admin(r.org_id)));

-- team_recording_close: the caller's own open recording becomes closed or aborted.
create function public.team_recording_close(p_recording uuid, p_status text) returns void
    language plpgsql security definer set search_path = public as $$
declare
    recording public.team_recordings;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    if p_status not in ('closed', 'aborted') then
        raise exception 'bad_status';
    end if;
    select * into recording from public.team_recordings where id = p_recording and user_id = auth.uid()
    for update;
    if not found then
        raise exception 'not_found';
    end if;
    if recording.status <> 'open' then
        raise exception 'recording_not_open';
    end if;
    update public.team_recordings set status = p_status, closed_at = now() where id = p_recording;
end
$$;

-- Devices and their commands ---------------------------------------------------------------

-- A device's poll token, kept only as its SHA-256, so a copy of the table lets nobody poll or
-- acknowledge as the device.
create table public.team_devices (
    device_id uuid primary key,
    user_id uuid not null references auth.users (id) on delete cascade,
    token_hash bytea not null check (length(token_hash) = 32),
    registered_at timestamptz not null default now()
);
alter table public.team_devices enable row level security;

-- Signed wipe orders. The signed text is built from the columns, so they are stored exactly as
-- the administrator signed them.
create table public.team_device_commands (
    id uuid primary key default gen_random_uuid(),
    org_id uuid not null references public.orgs (id) on delete cascade,
    kind text not null default 'wipe_org_vault',
    target_user_id uuid not null,
    target_device_id uuid not null,
    issued_at text not null,
    nonce text not null,
    signature text not null,
    expires_at timestamptz not null,
    reason text,
    issued_by uuid not null default auth.uid() references auth.users (id) on delete cascade,
    sign_key_id uuid not null references public.team_admin_sign_keys (id) on delete cascade,
    created_at timestamptz not null default now()
);
create index team_device_commands_device on public.team_device_commands (target_device_id);

create table public.team_device_acks (
    id bigint generated always as identity primary key,
    command_id uuid not null references public.team_device_commands (id) on delete cascade,
    device_id uuid not null,
    result text not null check (result in ('wiped', 'nothing_to_wipe', 'refused', 'deferred')),
    detail text not null default '' check (length(detail) <= 2000),
    acked_at timestamptz not null default now()
);
create index team_device_acks_command on public.team_device_acks (command_id);

alter table public.team_device_commands enable row level security;
alter table public.team_device_acks enable row level security;
create policy team_device_commands_issue on public.team_device_commands for insert to authenticated
    with check (public.is_org_admin(org_id) and issued_by = auth.uid()
                and exists (select 1 from public.team_admin_sign_keys k
                            where k.id = sign_key_id and k.org_id = org_id and k.user_id = auth.uid()
                              and k.revoked_at is null));
create policy team_device_commands_read on public.team_device_commands for select to authenticated
    using (public.is_org_admin(org_id));
create policy team_device_acks_read on public.team_device_acks for select to authenticated
    using (exists (select 1 from public.team_device_commands c
                   where c.id = command_id and public.is_org_admin(c.org_id)));

-- Whether a token's hash equals the stored one, compared byte by byte without stopping at the
-- first difference. A device that is not registered is compared against a hash nothing has.
create function public.team_device_token_matches(p_device uuid, p_token text) returns boolean
    language plpgsql stable security definer set search_path = public as $$
declare
    stored bytea;
    candidate bytea := sha256(convert_to(coalesce(p_token, ''), 'UTF8'));
    difference integer := 0;
begin
    select token_hash into stored from public.team_devices where device_id = p_device;
    if stored is null then
        stored := '\x00'::bytea || sha256(candidate);
        difference := 1;
    end if;
    for i in 0..31 loop
        difference := difference | (get_byte(candidate, i) # get_byte(stored, i));
    end loop;
    return difference = 0;
end
$$;

-- team_register_poll_token: the signed-in member registers this device's poll token. A device
-- registered by another person is not taken over.
create function public.team_register_poll_token(p_device uuid, p_token text) returns void
    language plpgsql security definer set search_path = public as $$
declare
    holder uuid;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    if p_device is null or length(coalesce(p_token, '')) < 32 then
        raise exception 'bad_token';
    end if;
    select user_id into holder from public.team_devices where device_id = p_device for update;
    if holder is not null and holder <> auth.uid() then
        raise exception 'device_taken' using errcode = '42501';
    end if;
    insert into public.team_devices (device_id, user_id, token_hash)
    values (p_device, auth.uid(), sha256(convert_to(p_token, 'UTF8')))
    on conflict (device_id) do update set token_hash = excluded.token_hash, registered_at = now();
end
$$;

-- team_device_poll: the commands waiting for a device that presents its token, with the
-- period the device should poll at. A command stays listed until the device answered it with
-- a final word ("deferred" is not one).
create function public.team_device_poll(p_device uuid, p_token text) returns json
    language plpgsql security definer set search_path = public as $$
declare
    period integer;
begin
    if not public.team_device_token_matches(p_device, p_token) then
        raise exception 'not_authorized' using errcode = '42501';
    end if;
    select min(s.poll_seconds) into period
    from public.team_devices d
    join public.org_members m on m.user_id = d.user_id
    join public.team_settings s on s.org_id = m.org_id
    where d.device_id = p_device;
    return json_build_object(
        'pollSeconds', coalesce(period, 300),
        'commands', coalesce((
            select json_agg(json_build_object(
                'id', c.id, 'orgId', c.org_id, 'kind', c.kind,
                'targetUserId', c.target_user_id, 'targetDeviceId', c.target_device_id,
                'issuedAt', c.issued_at, 'nonce', c.nonce, 'signature', c.signature,
                'expiresAt', public.team_time_text(c.expires_at), 'reason', c.reason,
                'issuer', json_build_object(
                    'userId', c.issued_by, 'signKeyId', k.id, 'signKeyPublic', k.public_key,
                    'fingerprint', k.fingerprint,
                    'isAdminNow', exists (select 1 from public.org_members m
                                          where m.org_id = c.org_id and m.user_id = c.issued_by
                                            and not m.suspended and m.role in ('owner', 'admin'))))
                order by c.created_at, c.id)
            from public.team_device_commands c
            join public.team_admin_sign_keys k on k.id = c.sign_key_id
            where c.target_device_id = p_device
              and not exists (select 1 from public.team_device_acks a
                              where a.command_id = c.id and a.device_id = p_device and a.result <> 'deferred')),
            '[]'));
end
$$;

-- team_device_ack: a device that presents its token answers one of its own commands.
create function public.team_device_ack(p_device uuid, p_token text, p_command uuid, p_result text,
                                       p_detail text) returns void
    language plpgsql security definer set search_path = public as $$
begin
    if not public.team_device_token_matches(p_device, p_token) then
        raise exception 'not_authorized' using errcode = '42501';
    end if;
    if not exists (select 1 from public.team_device_commands where id = p_command and target_device_id = p_device) then
        raise exception 'unknown_command';
    end if;
    if p_result not in ('wiped', 'nothing_to_wipe', 'refused', 'deferred') then
        raise exception 'bad_result';
    end if;
    insert into public.team_device_acks (command_id, device_id, result, detail)
    values (p_command, p_device, p_result, left(coalesce(p_detail, ''), 2000));
end
$$;

revoke execute on function public.team_policy_get(uuid, text), public.claim_sso_membership(),
    public.team_recording_close(uuid, text), public.team_register_poll_token(uuid, text)
    from public, anon;
grant execute on function public.team_policy_get(uuid, text), public.claim_sso_membership(),
    public.team_recording_close(uuid, text), public.team_register_poll_token(uuid, text)
    to authenticated;
revoke execute on function public.team_device_poll(uuid, text), public.team_device_ack(uuid, text, uuid, text, text)
    from public;
grant execute on function public.team_device_poll(uuid, text), public.team_device_ack(uuid, text, uuid, text, text)
    to anon, authenticated;
revoke execute on function public.team_device_token_matches(uuid, text) from public, anon, authenticated;
revoke execute on function public.team_is_own_recording(uuid) from public, anon;
