-- People and organisations: profiles, organisations, memberships, custom roles, groups and
-- invitations. Every table is guarded by row-level security: a person sees their own profile,
-- the organisations they belong to and what those organisations hold; only an organisation's
-- owners and admins change its membership, roles, groups and invitations.

create table public.profiles (
    user_id uuid primary key references auth.users (id) on delete cascade,
    email text not null default '',
    display_name text not null default '',
    public_key text,
    enc_private_key text,
    kdf_params jsonb,
    enc_private_key_recovery text,
    created_at timestamptz not null default now()
);

create table public.orgs (
    id uuid primary key default gen_random_uuid(),
    name text not null check (length(btrim(name)) between 1 and 200),
    created_by uuid not null references auth.users (id),
    created_at timestamptz not null default now()
);

create table public.org_roles (
    id uuid primary key default gen_random_uuid(),
    org_id uuid not null references public.orgs (id) on delete cascade,
    name text not null check (length(btrim(name)) between 1 and 100),
    base text not null check (base in ('owner', 'admin', 'operator', 'readonly', 'auditor')),
    default_rights text[] not null default '{}',
    unique (org_id, name)
);

create table public.org_members (
    org_id uuid not null references public.orgs (id) on delete cascade,
    user_id uuid not null references auth.users (id) on delete cascade,
    role text not null check (role in ('owner', 'admin', 'operator', 'readonly', 'auditor')),
    custom_role_id uuid references public.org_roles (id) on delete set null,
    suspended boolean not null default false,
    added_by uuid references auth.users (id) on delete set null,
    created_at timestamptz not null default now(),
    primary key (org_id, user_id)
);
create index org_members_user on public.org_members (user_id);

create table public.groups (
    id uuid primary key default gen_random_uuid(),
    org_id uuid not null references public.orgs (id) on delete cascade,
    name text not null check (length(btrim(name)) between 1 and 100),
    unique (org_id, name)
);

create table public.group_members (
    group_id uuid not null references public.groups (id) on delete cascade,
    user_id uuid not null references auth.users (id) on delete cascade,
    primary key (group_id, user_id)
);

create table public.org_invites (
    id uuid primary key default gen_random_uuid(),
    org_id uuid not null references public.orgs (id) on delete cascade,
    email text not null check (position('@' in email) > 1),
    role text not null check (role in ('admin', 'operator', 'readonly', 'auditor')),
    invited_by uuid references auth.users (id) on delete set null,
    created_at timestamptz not null default now()
);
create unique index org_invites_once on public.org_invites (org_id, lower(email));

-- Membership tests used by the access rules. They are security definer so that a rule on
-- org_members can ask about org_members without recursing into its own rule.
create function public.is_org_member(p_org uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select exists (select 1 from public.org_members
                   where org_id = p_org and user_id = auth.uid() and not suspended)
$$;

create function public.is_org_admin(p_org uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select exists (select 1 from public.org_members
                   where org_id = p_org and user_id = auth.uid() and not suspended
                     and role in ('owner', 'admin'))
$$;

create function public.shares_org_with(p_user uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select exists (select 1 from public.org_members mine
                   join public.org_members theirs on theirs.org_id = mine.org_id
                   where mine.user_id = auth.uid() and not mine.suspended
                     and theirs.user_id = p_user)
$$;

-- A profile for every new account, named from the sign-up metadata.
create function public.create_profile_for_user() returns trigger
    language plpgsql security definer set search_path = public as $$
begin
    insert into public.profiles (user_id, email, display_name)
    values (new.id, coalesce(new.email, ''),
            coalesce(new.raw_user_meta_data ->> 'display_name', new.raw_user_meta_data ->> 'full_name', ''))
    on conflict (user_id) do nothing;
    return new;
end
$$;
create trigger create_profile_after_signup after insert on auth.users
    for each row execute function public.create_profile_for_user();

-- The e-mail and id of a profile are the account's; a person changes only the rest.
create function public.keep_profile_identity() returns trigger
    language plpgsql as $$
begin
    new.user_id := old.user_id;
    new.email := old.email;
    new.created_at := old.created_at;
    return new;
end
$$;
create trigger keep_profile_identity before update on public.profiles
    for each row execute function public.keep_profile_identity();

alter table public.profiles enable row level security;
alter table public.orgs enable row level security;
alter table public.org_roles enable row level security;
alter table public.org_members enable row level security;
alter table public.groups enable row level security;
alter table public.group_members enable row level security;
alter table public.org_invites enable row level security;

create policy profiles_read on public.profiles for select to authenticated
    using (user_id = auth.uid() or public.shares_org_with(user_id));
create policy profiles_write_own on public.profiles for update to authenticated
    using (user_id = auth.uid()) with check (user_id = auth.uid());

create policy orgs_read on public.orgs for select to authenticated
    using (public.is_org_member(id));
create policy orgs_rename on public.orgs for update to authenticated
    using (public.is_org_admin(id)) with check (public.is_org_admin(id));

create policy org_members_read on public.org_members for select to authenticated
    using (user_id = auth.uid() or public.is_org_member(org_id));
create policy org_members_add on public.org_members for insert to authenticated
    with check (public.is_org_admin(org_id) and role <> 'owner');
create policy org_members_change on public.org_members for update to authenticated
    using (public.is_org_admin(org_id) and role <> 'owner')
    with check (public.is_org_admin(org_id) and role <> 'owner');
create policy org_members_remove on public.org_members for delete to authenticated
    using (public.is_org_admin(org_id) and role <> 'owner');

create policy org_roles_read on public.org_roles for select to authenticated
    using (public.is_org_member(org_id));
create policy org_roles_write on public.org_roles for all to authenticated
    using (public.is_org_admin(org_id)) with check (public.is_org_admin(org_id));

create policy groups_read on public.groups for select to authenticated
    using (public.is_org_member(org_id));
create policy groups_write on public.groups for all to authenticated
    using (public.is_org_admin(org_id)) with check (public.is_org_admin(org_id));

create policy group_members_read on public.group_members for select to authenticated
    using (exists (select 1 from public.groups g where g.id = group_id and public.is_org_member(g.org_id)));
create policy group_members_write on public.group_members for all to authenticated
    using (exists (select 1 from public.groups g where g.id = group_id and public.is_org_admin(g.org_id)))
    with check (exists (select 1 from public.groups g where g.id = group_id and public.is_org_admin(g.org_id)));

create policy org_invites_read on public.org_invites for select to authenticated
    using (public.is_org_admin(org_id) or lower(email) = lower(auth.email()));
create policy org_invites_write on public.org_invites for insert to authenticated
    with check (public.is_org_admin(org_id) and invited_by = auth.uid());
create policy org_invites_remove on public.org_invites for delete to authenticated
    using (public.is_org_admin(org_id));

-- create_org: a new organisation with the caller as its owner.
create function public.create_org(p_name text) returns public.orgs
    language plpgsql security definer set search_path = public as $$
declare
    created public.orgs;
begin
    if auth.uid() is null then
        raise exception 'Not signed in.' using errcode = '42501';
    end if;
    insert into public.orgs (name, created_by) values (btrim(p_name), auth.uid()) returning * into created;
    insert into public.org_members (org_id, user_id, role, added_by)
    values (created.id, auth.uid(), 'owner', auth.uid());
    return created;
end
$$;

-- accept_invites: turns every open invitation for the caller's e-mail address into a
-- membership; gives how many were accepted.
create function public.accept_invites() returns integer
    language plpgsql security definer set search_path = public as $$
declare
    accepted integer := 0;
    invite record;
begin
    if auth.uid() is null then
        raise exception 'Not signed in.' using errcode = '42501';
    end if;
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

revoke execute on function public.create_org(text), public.accept_invites() from public, anon;
grant execute on function public.create_org(text), public.accept_invites() to authenticated;
revoke execute on function public.is_org_member(uuid), public.is_org_admin(uuid),
    public.shares_org_with(uuid) from public, anon;
grant execute on function public.is_org_member(uuid), public.is_org_admin(uuid),
    public.shares_org_with(uuid) to authenticated;
