-- Rules that hold against a hostile member of any organisation:
-- - A membership comes only from the person's own act: creating the organisation, accepting an
--   invitation to their own confirmed address, signing in through the organisation's single
--   sign-on, or being a new account that an administrator made, which the account's own first
--   session marks as made by them. Nobody inserts into org_members directly any more.
-- - Each membership records when the person chose it (chosen_at); the application opens the
--   organisation chosen last. An invitation accepted while the person already works in an
--   organisation joins it without choosing it. Of the memberships made before this file, the
--   one each person was shown until now (the oldest organisation they could see) counts as
--   chosen, and for a person with only suspended memberships, those.
-- - Co-members read of each other's profile only what the People page and sharing use; the
--   sealed private keys and their key-derivation parameters reach their owner alone, through
--   own_profile().
-- - Every security definer procedure acting for a person calls require_second_step(); those
--   that need not say why in their comment, beginning "No second step: ".
-- - A device command needs a signing key of its own organisation and a device registered by a
--   member of that organisation, the one it names.
-- - A group takes only members of its own organisation.

-- Memberships ---------------------------------------------------------------------------------

alter table public.org_members add column chosen_at timestamptz;
update public.org_members m set chosen_at = now()
where (m.org_id, m.user_id) in (
        select distinct on (x.user_id) x.org_id, x.user_id
        from public.org_members x join public.orgs o on o.id = x.org_id
        where not x.suspended
        order by x.user_id, o.created_at, o.id)
   or not exists (select 1 from public.org_members x where x.user_id = m.user_id and not x.suspended);
-- A row the project's own administrators add outside the interface (the service role) is chosen.
alter table public.org_members alter column chosen_at set default now();

-- The rules let administrators change only these; added_by, chosen_at and the rest are the
-- procedures'.
drop policy org_members_add on public.org_members;
revoke insert, update on public.org_members from anon, authenticated;
grant update (role, custom_role_id, suspended) on public.org_members to authenticated;

-- Whether the person works in an organisation they chose (an invitation then joins unchosen).
create function public.has_chosen_org(p_user uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select exists (select 1 from public.org_members
                   where user_id = p_user and chosen_at is not null and not suspended)
$$;
revoke execute on function public.has_chosen_org(uuid) from public, anon, authenticated;
comment on function public.has_chosen_org(uuid) is
    'No second step: only the procedures below call it, after their own check.';

create or replace function public.create_org(p_name text) returns public.orgs
    language plpgsql security definer set search_path = public as $$
declare
    created public.orgs;
begin
    if auth.uid() is null then
        raise exception 'Not signed in.' using errcode = '42501';
    end if;
    perform public.require_second_step();
    insert into public.orgs (name, created_by) values (btrim(p_name), auth.uid()) returning * into created;
    insert into public.org_members (org_id, user_id, role, added_by, chosen_at)
    values (created.id, auth.uid(), 'owner', auth.uid(), now());
    return created;
end
$$;

create or replace function public.accept_invites() returns integer
    language plpgsql security definer set search_path = public as $$
declare
    accepted integer := 0;
    address text;
    invite record;
begin
    if auth.uid() is null then
        raise exception 'Not signed in.' using errcode = '42501';
    end if;
    perform public.require_second_step();
    select email into address from auth.users where id = auth.uid() and email_confirmed_at is not null;
    if address is null then
        return 0;
    end if;
    for invite in
        with taken as (delete from public.org_invites where lower(email) = lower(address) returning *)
        select * from taken order by created_at, id
    loop
        insert into public.org_members (org_id, user_id, role, added_by, chosen_at)
        values (invite.org_id, auth.uid(), invite.role, invite.invited_by,
                case when public.has_chosen_org(auth.uid()) then null else now() end)
        on conflict (org_id, user_id) do nothing;
        accepted := accepted + 1;
    end loop;
    return accepted;
end
$$;

create or replace function public.claim_sso_membership() returns void
    language plpgsql security definer set search_path = public as $$
declare
    domain_org uuid;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    if not exists (select 1 from jsonb_array_elements(coalesce(auth.jwt() -> 'amr', '[]')) a
                   where a ->> 'method' like 'sso%') then
        return;
    end if;
    select org_id into domain_org from public.team_sso_domains
    where domain = lower(split_part(coalesce(auth.email(), ''), '@', 2));
    if domain_org is null then
        return;
    end if;
    insert into public.org_members (org_id, user_id, role, chosen_at) values (domain_org, auth.uid(), 'operator', now())
    on conflict (org_id, user_id) do nothing;
end
$$;

-- New accounts made by an administrator: the account's first session names the organisation
-- and administrator, and only that administrator adds it, once.
create table public.made_accounts (
    user_id uuid primary key references auth.users (id) on delete cascade,
    org_id uuid not null references public.orgs (id) on delete cascade,
    made_by uuid not null references auth.users (id) on delete cascade,
    marked_at timestamptz not null default now()
);
alter table public.made_accounts enable row level security;
revoke all on public.made_accounts from anon, authenticated;

-- mark_account_made_by: called by a brand-new account (made within the hour, in no
-- organisation, not marked before) to consent to being added by p_admin to p_org.
create function public.mark_account_made_by(p_org uuid, p_admin uuid) returns void
    language plpgsql security definer set search_path = public as $$
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    if exists (select 1 from public.org_members where user_id = auth.uid())
       or exists (select 1 from public.made_accounts where user_id = auth.uid())
       or not exists (select 1 from auth.users where id = auth.uid() and created_at > now() - interval '1 hour') then
        raise exception 'not_a_new_account' using errcode = '42501';
    end if;
    insert into public.made_accounts (user_id, org_id, made_by) values (auth.uid(), p_org, p_admin);
end
$$;

-- org_add_made_account: the administrator adds the account they made, with the role they may give.
create function public.org_add_made_account(p_org uuid, p_user uuid, p_role text, p_custom_role uuid default null)
    returns void
    language plpgsql security definer set search_path = public as $$
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    if not public.may_give_role(p_org, p_role, p_custom_role) then
        raise exception 'permission denied for table org_members' using errcode = '42501';
    end if;
    delete from public.made_accounts where user_id = p_user and org_id = p_org and made_by = auth.uid();
    if not found then
        raise exception 'not_made_by_you' using errcode = '42501',
            hint = 'Only an account you made, which has not joined yet, is added this way.';
    end if;
    insert into public.org_members (org_id, user_id, role, custom_role_id, added_by, chosen_at)
    values (p_org, p_user, p_role, p_custom_role, auth.uid(), now());
end
$$;

revoke execute on function public.mark_account_made_by(uuid, uuid),
    public.org_add_made_account(uuid, uuid, text, uuid) from public, anon;
grant execute on function public.mark_account_made_by(uuid, uuid),
    public.org_add_made_account(uuid, uuid, text, uuid) to authenticated;

-- Groups take members of their own organisation. Asked only for an administrator of the
-- organisation, so nobody learns others' memberships through it.
create function public.admin_sees_member(p_org uuid, p_user uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select public.is_org_admin(p_org)
       and exists (select 1 from public.org_members where org_id = p_org and user_id = p_user)
$$;
revoke execute on function public.admin_sees_member(uuid, uuid) from public, anon;
grant execute on function public.admin_sees_member(uuid, uuid) to authenticated;

alter policy group_members_write on public.group_members
    using (public.second_step_passed()
           and exists (select 1 from public.groups g where g.id = group_id and public.is_org_admin(g.org_id)))
    with check (public.second_step_passed()
                and exists (select 1 from public.groups g
                            where g.id = group_members.group_id
                              and public.admin_sees_member(g.org_id, group_members.user_id)));

-- Profiles ------------------------------------------------------------------------------------

revoke select on public.profiles from anon, authenticated;
grant select (user_id, email, display_name, public_key, created_at) on public.profiles to authenticated;

-- own_profile: the caller's whole profile row, sealed keys included (none when there is none).
create function public.own_profile() returns setof public.profiles
    language plpgsql stable security definer set search_path = public as $$
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    return query select * from public.profiles where user_id = auth.uid();
end
$$;
revoke execute on function public.own_profile() from public, anon;
grant execute on function public.own_profile() to authenticated;

-- Device commands -----------------------------------------------------------------------------

-- Whether the device was registered by the given member of the organisation; asked only for an
-- administrator of it.
create function public.team_device_of_member(p_device uuid, p_org uuid, p_user uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select public.is_org_admin(p_org)
       and exists (select 1 from public.team_devices d
                   join public.org_members m on m.user_id = d.user_id and m.org_id = p_org
                   where d.device_id = p_device and d.user_id = p_user)
$$;
revoke execute on function public.team_device_of_member(uuid, uuid, uuid) from public, anon;
grant execute on function public.team_device_of_member(uuid, uuid, uuid) to authenticated;

alter policy team_device_commands_issue on public.team_device_commands
    with check (public.is_org_admin(org_id) and issued_by = auth.uid()
                and exists (select 1 from public.team_admin_sign_keys k
                            where k.id = team_device_commands.sign_key_id
                              and k.org_id = team_device_commands.org_id
                              and k.user_id = auth.uid() and k.revoked_at is null)
                and public.team_device_of_member(target_device_id, org_id, target_user_id));

-- The procedures of the organisation layer ask for the second step ----------------------------

create or replace function public.team_policy_get(p_org uuid, p_known_etag text default null) returns json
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
    perform public.require_second_step();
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

create or replace function public.team_recording_close(p_recording uuid, p_status text) returns void
    language plpgsql security definer set search_path = public as $$
declare
    recording public.team_recordings;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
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

create or replace function public.team_register_poll_token(p_device uuid, p_token text) returns void
    language plpgsql security definer set search_path = public as $$
declare
    holder uuid;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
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

-- Why the other security definer functions need no second step of their own ------------------

comment on function public.create_profile_for_user() is
    'No second step: a trigger of the sign-up itself, before any session exists.';
comment on function public.has_verified_factor(uuid) is
    'No second step: part of the test of the second step itself.';
comment on function public.second_step_passed() is
    'No second step: it is the test of the second step.';
comment on function public.is_org_member(uuid) is
    'No second step: answers false until the step is passed (second_step_passed()).';
comment on function public.is_org_admin(uuid) is
    'No second step: answers false until the step is passed (second_step_passed()).';
comment on function public.is_org_owner(uuid) is
    'No second step: answers false until the step is passed (second_step_passed()).';
comment on function public.shares_org_with(uuid) is
    'No second step: answers false until the step is passed (second_step_passed()).';
comment on function public.may_give_role(uuid, text, uuid) is
    'No second step: built on is_org_admin(), which answers false until the step is passed.';
comment on function public.admin_sees_member(uuid, uuid) is
    'No second step: built on is_org_admin(), which answers false until the step is passed.';
comment on function public.team_device_of_member(uuid, uuid, uuid) is
    'No second step: built on is_org_admin(), which answers false until the step is passed.';
comment on function public.team_is_own_recording(uuid) is
    'No second step: built on is_org_member(), which answers false until the step is passed.';
comment on function public.team_check_audit_event() is
    'No second step: a trigger behind rules that ask is_org_member(), false until the step is passed.';
comment on function public.team_check_recording() is
    'No second step: a trigger behind rules that ask is_org_member(), false until the step is passed.';
comment on function public.team_check_recording_chunk() is
    'No second step: a trigger behind rules that ask is_org_member(), false until the step is passed.';
comment on function public.mfa_requirement() is
    'No second step: tells the person what the second step asks of them, so it answers before it.';
comment on function public.use_recovery_code(text) is
    'No second step: it is one way of passing the second step.';
comment on function public.team_sso_discover(text) is
    'No second step: asked before anyone is signed in, and tells only whether a domain uses single sign-on.';
comment on function public.team_device_token_matches(uuid, text) is
    'No second step: a device proves itself with its poll token, not a person with a session.';
comment on function public.team_device_poll(uuid, text) is
    'No second step: a device proves itself with its poll token, not a person with a session.';
comment on function public.team_device_ack(uuid, text, uuid, text, text) is
    'No second step: a device proves itself with its poll token, not a person with a session.';
