-- The second sign-in step. A person who has set up a second factor reaches their data only
-- once the session proves more than the password: an assurance level of aal2 (a verified
-- code), a passkey, an outside provider or single sign-on, or a one-time recovery code spent
-- in this session. Every access rule on a person's data goes through second_step_passed();
-- only mfa_requirement and use_recovery_code answer before the step is passed.
--
-- New tables and procedures on people's data take the same guard: "using
-- (public.second_step_passed() and ...)" in each rule, and a call of
-- public.require_second_step() at the top of each security definer procedure.

-- Set by the service role only (an administrator's demand that the person enrols a factor).
alter table public.profiles add column second_step_required boolean not null default false;

-- The one-time recovery codes of a person, kept only as SHA-256 hashes (hex); a spent code
-- records when and in which backend session it was spent.
create table public.recovery_codes (
    id uuid primary key default gen_random_uuid(),
    user_id uuid not null references auth.users (id) on delete cascade,
    code_hash text not null,
    used_at timestamptz,
    used_session uuid,
    unique (user_id, code_hash)
);
create index recovery_codes_session on public.recovery_codes (used_session) where used_session is not null;

-- Wrong recovery codes, for the limit of five in fifteen minutes, and the lock it sets.
create table public.recovery_code_failures (
    user_id uuid not null references auth.users (id) on delete cascade,
    failed_at timestamptz not null default now()
);
create index recovery_code_failures_user on public.recovery_code_failures (user_id, failed_at);
create table public.recovery_code_locks (
    user_id uuid primary key references auth.users (id) on delete cascade,
    locked_until timestamptz not null
);

-- Only the procedures below reach these tables.
alter table public.recovery_codes enable row level security;
alter table public.recovery_code_failures enable row level security;
alter table public.recovery_code_locks enable row level security;

-- The sign-in methods of the request's token ("amr": objects with a "method", or plain texts).
create function public.token_methods() returns text[]
    language sql stable set search_path = public as $$
    select coalesce(array_agg(coalesce(m ->> 'method', m #>> '{}')), '{}')
    from jsonb_array_elements(case when jsonb_typeof(auth.jwt() -> 'amr') = 'array'
                                   then auth.jwt() -> 'amr' else '[]'::jsonb end) as m
$$;

create function public.has_verified_factor(p_user uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select exists (select 1 from auth.mfa_factors where user_id = p_user and status::text = 'verified')
$$;

create function public.second_step_passed() returns boolean
    language sql stable security definer set search_path = public as $$
    select auth.uid() is null
        or not public.has_verified_factor(auth.uid())
        or coalesce(auth.jwt() ->> 'aal', '') = 'aal2'
        or exists (select 1 from unnest(public.token_methods()) as method
                   where method in ('passkey', 'oauth', 'saml') or method like 'sso%')
        or exists (select 1 from public.recovery_codes
                   where user_id = auth.uid()
                     and used_session = nullif(auth.jwt() ->> 'session_id', '')::uuid)
$$;

-- For security definer procedures, which the access rules do not guard.
create function public.require_second_step() returns void
    language plpgsql stable set search_path = public as $$
begin
    if not public.second_step_passed() then
        raise exception 'mfa_required' using errcode = '42501',
            hint = 'Pass the second sign-in step first.';
    end if;
end
$$;

-- mfa_requirement: whether the caller must pass (or first set up) a second factor, which
-- kinds they have, and whether this session has already passed it.
create function public.mfa_requirement() returns json
    language plpgsql stable security definer set search_path = public as $$
declare
    methods text[];
    demanded boolean;
begin
    if auth.uid() is null then
        raise exception 'Not signed in.' using errcode = '42501';
    end if;
    select coalesce(array_agg(distinct factor_type::text order by factor_type::text), '{}') into methods
    from auth.mfa_factors where user_id = auth.uid() and status::text = 'verified';
    select coalesce(bool_or(second_step_required), false) into demanded
    from public.profiles where user_id = auth.uid();
    return json_build_object(
        'mfa_required', cardinality(methods) > 0 or demanded,
        'mfa_methods', to_json(methods),
        'mfa_verified', cardinality(methods) > 0 and public.second_step_passed());
end
$$;

-- use_recovery_code: spends one of the caller's recovery codes in this session. Five wrong
-- codes within fifteen minutes lock the procedure for the person for fifteen minutes.
create function public.use_recovery_code(p_code text) returns json
    language plpgsql volatile security definer set search_path = public as $$
declare
    session uuid := nullif(auth.jwt() ->> 'session_id', '')::uuid;
    spent uuid;
    failures integer;
begin
    if auth.uid() is null or session is null then
        return json_build_object('ok', false, 'reason', 'no_session');
    end if;
    if exists (select 1 from public.recovery_code_locks where user_id = auth.uid() and locked_until > now()) then
        return json_build_object('ok', false, 'reason', 'rate_limited');
    end if;
    update public.recovery_codes set used_at = now(), used_session = session
    where user_id = auth.uid() and used_at is null
      and code_hash = encode(sha256(convert_to(coalesce(p_code, ''), 'UTF8')), 'hex')
    returning id into spent;
    if spent is not null then
        delete from public.recovery_code_failures where user_id = auth.uid();
        return json_build_object('ok', true);
    end if;
    insert into public.recovery_code_failures (user_id) values (auth.uid());
    select count(*) into failures from public.recovery_code_failures
    where user_id = auth.uid() and failed_at > now() - interval '15 minutes';
    if failures >= 5 then
        insert into public.recovery_code_locks (user_id, locked_until) values (auth.uid(), now() + interval '15 minutes')
        on conflict (user_id) do update set locked_until = excluded.locked_until;
        delete from public.recovery_code_failures where user_id = auth.uid();
    end if;
    return json_build_object('ok', false, 'reason', 'wrong_code');
end
$$;

revoke execute on function public.token_methods(), public.has_verified_factor(uuid), public.second_step_passed(),
    public.require_second_step(), public.mfa_requirement(), public.use_recovery_code(text) from public, anon;
grant execute on function public.token_methods(), public.has_verified_factor(uuid), public.second_step_passed(),
    public.require_second_step(), public.mfa_requirement(), public.use_recovery_code(text) to authenticated;

-- The flag is the service role's; a person's own profile update keeps it as it was.
create or replace function public.keep_profile_identity() returns trigger
    language plpgsql as $$
begin
    new.user_id := old.user_id;
    new.email := old.email;
    new.created_at := old.created_at;
    if current_user in ('anon', 'authenticated') then
        new.second_step_required := old.second_step_required;
    end if;
    return new;
end
$$;

-- Every rule on a person's data now asks for the second step first.
alter policy profiles_read on public.profiles
    using (public.second_step_passed() and (user_id = auth.uid() or public.shares_org_with(user_id)));
alter policy profiles_write_own on public.profiles
    using (public.second_step_passed() and user_id = auth.uid())
    with check (public.second_step_passed() and user_id = auth.uid());

alter policy orgs_read on public.orgs using (public.second_step_passed() and public.is_org_member(id));
alter policy orgs_rename on public.orgs
    using (public.second_step_passed() and public.is_org_admin(id))
    with check (public.second_step_passed() and public.is_org_admin(id));

alter policy org_members_read on public.org_members
    using (public.second_step_passed() and (user_id = auth.uid() or public.is_org_member(org_id)));
alter policy org_members_add on public.org_members
    with check (public.second_step_passed() and public.is_org_admin(org_id) and role <> 'owner');
alter policy org_members_change on public.org_members
    using (public.second_step_passed() and public.is_org_admin(org_id) and role <> 'owner')
    with check (public.second_step_passed() and public.is_org_admin(org_id) and role <> 'owner');
alter policy org_members_remove on public.org_members
    using (public.second_step_passed() and public.is_org_admin(org_id) and role <> 'owner');

alter policy org_roles_read on public.org_roles using (public.second_step_passed() and public.is_org_member(org_id));
alter policy org_roles_write on public.org_roles
    using (public.second_step_passed() and public.is_org_admin(org_id))
    with check (public.second_step_passed() and public.is_org_admin(org_id));

alter policy groups_read on public.groups using (public.second_step_passed() and public.is_org_member(org_id));
alter policy groups_write on public.groups
    using (public.second_step_passed() and public.is_org_admin(org_id))
    with check (public.second_step_passed() and public.is_org_admin(org_id));

alter policy group_members_read on public.group_members
    using (public.second_step_passed()
           and exists (select 1 from public.groups g where g.id = group_id and public.is_org_member(g.org_id)));
alter policy group_members_write on public.group_members
    using (public.second_step_passed()
           and exists (select 1 from public.groups g where g.id = group_id and public.is_org_admin(g.org_id)))
    with check (public.second_step_passed()
                and exists (select 1 from public.groups g where g.id = group_id and public.is_org_admin(g.org_id)));

alter policy org_invites_read on public.org_invites
    using (public.second_step_passed() and (public.is_org_admin(org_id) or lower(email) = lower(auth.email())));
alter policy org_invites_write on public.org_invites
    with check (public.second_step_passed() and public.is_org_admin(org_id) and invited_by = auth.uid());
alter policy org_invites_remove on public.org_invites
    using (public.second_step_passed() and public.is_org_admin(org_id));

alter policy team_recordings_upload on storage.objects
    with check (
        public.second_step_passed()
        and bucket_id = 'team-recordings'
        and (storage.foldername(name))[1] in (
            select org_id::text from public.org_members
            where user_id = auth.uid() and not suspended));

-- The procedures that act for the person.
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
    insert into public.org_members (org_id, user_id, role, added_by)
    values (created.id, auth.uid(), 'owner', auth.uid());
    return created;
end
$$;

create or replace function public.accept_invites() returns integer
    language plpgsql security definer set search_path = public as $$
declare
    accepted integer := 0;
    invite record;
begin
    if auth.uid() is null then
        raise exception 'Not signed in.' using errcode = '42501';
    end if;
    perform public.require_second_step();
    for invite in
        delete from public.org_invites where lower(email) = lower(auth.email()) returning *
    loop
        insert into public.org_members (org_id, user_id, role, added_by)
        values (invite.org_id, auth.uid(), invite.role, invite.invited_by)
        on conflict (org_id, user_id) do nothing;
        accepted := accepted + 1;
    end loop;
    return accepted;
end
$$;
