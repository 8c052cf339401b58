-- Joining an organisation takes the person's own yes, and a few rules left too wide are closed:
-- - An invitation is answered by its addressee, one at a time: pending_invites() lists the open
--   ones (who invited, which organisation, which role), accept_invite() joins and
--   decline_invite() removes one. Nothing of an organisation reaches a person before they join.
--   accept_invites(), which earlier versions of the application call at every sign-in, joins
--   nothing any more.
-- - An invitation lasts seven days unless the administrator gives it another end (an hour to
--   30 days); the database dates it, and an expired one is neither listed nor taken.
-- - An invitation is taken only by an account whose address is confirmed and which existed
--   before the invitation was made, or which the inviting administrator made (the account's
--   own mark_account_made_by naming them). With e-mail confirmation switched on, a confirmed
--   address proves the person holds it, and the project says so in backend_settings (see
--   backend/README.md); a newer account then takes the invitation too.
-- - A member leaves an organisation (leave_org); an organisation always keeps an active owner.
-- - has_verified_factor is no longer asked by request roles; a signing key's only change is its
--   revocation, once; anon keeps only the procedures devices and sign-in use; deletes of the
--   people tables are no longer published (the application learns them on its next read); and
--   a single sign-on claims an organisation only through the provider registered for its
--   domain.

-- Project settings --------------------------------------------------------------------------

-- Set by the project's administrators (the service role), never by a person.
create table public.backend_settings (
    only_row boolean primary key default true check (only_row),
    email_confirmation boolean not null default false
);
insert into public.backend_settings default values;
alter table public.backend_settings enable row level security;
revoke all on public.backend_settings from anon, authenticated;

-- Invitations -------------------------------------------------------------------------------

alter table public.org_invites add column expires_at timestamptz;
update public.org_invites set expires_at = created_at + interval '7 days';
alter table public.org_invites alter column expires_at set not null,
    alter column expires_at set default now() + interval '7 days';

-- The database dates each invitation and bounds its end; an expired invitation of the same
-- address gives way to the new one.
create function public.date_invite() returns trigger
    language plpgsql as $$
begin
    new.created_at := now();
    new.expires_at := coalesce(new.expires_at, now() + interval '7 days');
    if new.expires_at < now() + interval '1 hour' or new.expires_at > now() + interval '31 days' then
        raise exception 'invite_expiry_out_of_range' using errcode = '22023',
            hint = 'An invitation lasts from one hour to 30 days.';
    end if;
    delete from public.org_invites
    where org_id = new.org_id and lower(email) = lower(new.email) and expires_at <= now();
    return new;
end
$$;
create trigger date_invite before insert on public.org_invites
    for each row execute function public.date_invite();

-- The open invitations the caller may answer.
create function public.invites_open_to_caller() returns setof public.org_invites
    language sql stable security definer set search_path = public as $$
    select i.* from public.org_invites i
    join auth.users u on u.id = auth.uid()
    where u.email_confirmed_at is not null
      and lower(i.email) = lower(u.email)
      and i.expires_at > now()
      and (u.created_at < i.created_at
           or coalesce((select s.email_confirmation from public.backend_settings s), false)
           or exists (select 1 from public.made_accounts m
                      where m.user_id = u.id and m.org_id = i.org_id and m.made_by = i.invited_by))
$$;
revoke execute on function public.invites_open_to_caller() from public, anon, authenticated;
comment on function public.invites_open_to_caller() is
    'No second step: only the procedures below call it, after their own check.';

-- pending_invites: the caller's open invitations to organisations they are not in, oldest
-- first, with the organisation's name and who invited them.
create function public.pending_invites() returns json
    language plpgsql stable security definer set search_path = public as $$
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    return coalesce((
        select json_agg(json_build_object(
                   'id', i.id, 'org_id', i.org_id, 'org_name', o.name, 'role', i.role,
                   'invited_by', i.invited_by, 'inviter_name', coalesce(p.display_name, ''),
                   'inviter_email', coalesce(p.email, ''),
                   'created_at', public.team_time_text(i.created_at),
                   'expires_at', public.team_time_text(i.expires_at))
                   order by i.created_at, i.id)
        from public.invites_open_to_caller() i
        join public.orgs o on o.id = i.org_id
        left join public.profiles p on p.user_id = i.invited_by
        where not exists (select 1 from public.org_members m where m.org_id = i.org_id and m.user_id = auth.uid())),
        '[]');
end
$$;

-- accept_invite: the caller joins the organisation of one of their open invitations, with its
-- role; the organisation becomes the one they chose last.
create function public.accept_invite(p_invite uuid) returns void
    language plpgsql security definer set search_path = public as $$
declare
    invite public.org_invites;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    select * into invite from public.invites_open_to_caller() where id = p_invite;
    if not found then
        raise exception 'invite_not_found' using errcode = '42501',
            hint = 'The invitation has expired or was withdrawn.';
    end if;
    delete from public.org_invites where id = invite.id;
    insert into public.org_members (org_id, user_id, role, added_by, chosen_at)
    values (invite.org_id, auth.uid(), invite.role, invite.invited_by, now())
    on conflict (org_id, user_id) do nothing;
end
$$;

-- decline_invite: the caller turns one of their open invitations down; it is removed.
create function public.decline_invite(p_invite uuid) returns void
    language plpgsql security definer set search_path = public as $$
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    delete from public.org_invites where id = p_invite and id in (select id from public.invites_open_to_caller());
    if not found then
        raise exception 'invite_not_found' using errcode = '42501',
            hint = 'The invitation has expired or was withdrawn.';
    end if;
end
$$;

-- Kept for earlier versions of the application, which call it at every sign-in: it joins
-- nothing now.
create or replace function public.accept_invites() returns integer
    language sql stable security invoker set search_path = public as $$
    select 0
$$;

-- Leaving, and the last owner -----------------------------------------------------------------

-- An organisation keeps at least one active owner: the last one is neither removed, demoted
-- nor suspended. The organisation's own removal, or its owner's account's, still takes the row.
create function public.keep_an_owner() returns trigger
    language plpgsql security definer set search_path = public as $$
begin
    if old.role = 'owner'
       and (tg_op = 'DELETE' or new.role <> 'owner' or new.suspended)
       and exists (select 1 from public.orgs where id = old.org_id)
       and exists (select 1 from auth.users where id = old.user_id)
       and not exists (select 1 from public.org_members
                       where org_id = old.org_id and user_id <> old.user_id and role = 'owner' and not suspended) then
        raise exception 'last_owner' using errcode = '42501',
            hint = 'Make another member an owner first.';
    end if;
    return case when tg_op = 'DELETE' then old else new end;
end
$$;
create trigger keep_an_owner before update or delete on public.org_members
    for each row execute function public.keep_an_owner();
comment on function public.keep_an_owner() is
    'No second step: a trigger behind rules and procedures that ask for the step themselves.';

-- leave_org: the caller's own membership ends, with their places in the organisation's groups.
create function public.leave_org(p_org uuid) returns void
    language plpgsql security definer set search_path = public as $$
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    delete from public.org_members where org_id = p_org and user_id = auth.uid();
    if not found then
        raise exception 'not_member' using errcode = '42501';
    end if;
    delete from public.group_members gm using public.groups g
    where g.id = gm.group_id and g.org_id = p_org and gm.user_id = auth.uid();
end
$$;

revoke execute on function public.pending_invites(), public.accept_invite(uuid), public.decline_invite(uuid),
    public.leave_org(uuid) from public, anon;
grant execute on function public.pending_invites(), public.accept_invite(uuid), public.decline_invite(uuid),
    public.leave_org(uuid) to authenticated;
revoke execute on function public.keep_an_owner(), public.date_invite() from public, anon, authenticated;

-- Second factors ------------------------------------------------------------------------------

-- Only second_step_passed() asks, for the caller, with the owner's rights.
revoke execute on function public.has_verified_factor(uuid) from public, anon, authenticated;

-- Signing keys --------------------------------------------------------------------------------

-- A key's only change is its revocation, once.
drop policy team_admin_sign_keys_revoke on public.team_admin_sign_keys;
create policy team_admin_sign_keys_revoke on public.team_admin_sign_keys for update to authenticated
    using (public.is_org_admin(org_id) and revoked_at is null)
    with check (public.is_org_admin(org_id) and revoked_at is not null);
revoke update on public.team_admin_sign_keys from anon, authenticated;
grant update (revoked_at) on public.team_admin_sign_keys to authenticated;

-- What anon keeps -----------------------------------------------------------------------------

-- Nobody signed in reads or writes a table; devices poll and answer through their procedures,
-- and the sign-in window asks whether a domain uses single sign-on. A procedure's right held
-- through PUBLIC goes as well: the signed-in and service roles keep what they held, by name.
do $$
declare
    f record;
begin
    for f in select p.oid::regprocedure as signature,
                    has_function_privilege('authenticated', p.oid, 'execute') as signed_in,
                    has_function_privilege('service_role', p.oid, 'execute') as service
             from pg_proc p join pg_namespace n on n.oid = p.pronamespace
             where n.nspname = 'public'
    loop
        if f.signed_in then
            execute format('grant execute on function %s to authenticated', f.signature);
        end if;
        if f.service then
            execute format('grant execute on function %s to service_role', f.signature);
        end if;
        execute format('revoke execute on function %s from public, anon', f.signature);
    end loop;
end
$$;
revoke all on all tables in schema public from anon;
revoke all on all sequences in schema public from anon;
grant execute on function public.team_device_poll(uuid, text), public.team_device_ack(uuid, text, uuid, text, text),
    public.team_sso_discover(text) to anon;
alter default privileges in schema public revoke all on tables from anon;
alter default privileges in schema public revoke all on sequences from anon;
alter default privileges in schema public revoke execute on functions from anon;
alter default privileges revoke execute on functions from public;

-- Live updates --------------------------------------------------------------------------------

-- A delete carries no row a rule could judge, so the realtime service would hand it to every
-- channel of the table, anonymous and outsiders' included. The publication, which holds only
-- the people tables, carries their inserts and updates; the application learns of a removal
-- on its next read (at the latest its minute's refresh).
alter publication supabase_realtime set (publish = 'insert, update');

-- Single sign-on ------------------------------------------------------------------------------

-- The authentication service registers each identity provider with its domains
-- (auth.sso_domains) and names the provider of a single sign-on in the session's "amr" entry.
-- A person joins the organisation of their address's domain only when the provider that signed
-- them in is the one registered for that domain, so one provider's people cannot claim another
-- provider's organisation.
create or replace function public.claim_sso_membership() returns void
    language plpgsql security definer set search_path = public as $$
declare
    domain_org uuid;
    address_domain text := lower(split_part(coalesce(auth.email(), ''), '@', 2));
    provider text;
    registered boolean := false;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    select a ->> 'provider' into provider
    from jsonb_array_elements(case when jsonb_typeof(auth.jwt() -> 'amr') = 'array'
                                   then auth.jwt() -> 'amr' else '[]'::jsonb end) a
    where jsonb_typeof(a) = 'object' and a ->> 'method' like 'sso%'
    limit 1;
    if coalesce(provider, '') = '' then
        return;
    end if;
    select org_id into domain_org from public.team_sso_domains where domain = address_domain;
    if domain_org is null then
        return;
    end if;
    if to_regclass('auth.sso_domains') is not null then
        execute 'select exists (select 1 from auth.sso_domains where lower(domain) = $1 and sso_provider_id::text = $2)'
            into registered using address_domain, provider;
    end if;
    if not registered then
        return;
    end if;
    insert into public.org_members (org_id, user_id, role, chosen_at) values (domain_org, auth.uid(), 'operator', now())
    on conflict (org_id, user_id) do nothing;
end
$$;
revoke execute on function public.claim_sso_membership() from public, anon;
grant execute on function public.claim_sso_membership() to authenticated;
