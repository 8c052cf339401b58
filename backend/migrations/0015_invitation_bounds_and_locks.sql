-- Invitations are bounded where they are made, and the rules that keep an organisation whole
-- hold whatever the timing of two requests:
-- - An account makes at most a set number of invitations an hour (20 unless the project's
--   administrators set another in backend_settings), counted across all its organisations, and
--   an organisation as many; an address that declined an organisation's invitation is not
--   invited by that organisation again for 7 days (also a setting).
-- - Without e-mail confirmation, an invitation goes only to an account that held its address
--   when the organisation first invited that address: a re-invitation after the first expired
--   keeps the first one's date, so an account made in between never takes it.
-- - An invitation goes when the administrator who made it leaves, is removed, is demoted below
--   administrator or is suspended, and is taken only while they are still an active one.
-- - Taken through single sign-on, an invitation needs its address to be of a domain that
--   provider is registered for, as claim_sso_membership asks.
-- - The last active owner rule locks the organisation before it counts its owners, and an
--   invitation is taken only if the taking removes it, so of two requests at once the second
--   sees what the first did.

-- Settings ------------------------------------------------------------------------------------

alter table public.backend_settings
    add column invites_per_hour integer not null default 20 check (invites_per_hour between 1 and 10000),
    add column declined_invite_days integer not null default 7 check (declined_invite_days between 0 and 365);

-- Every invitation made, kept for counting and for the first date of an address; and the
-- addresses that declined. Neither is read by a person.
create table public.org_invite_log (
    org_id uuid not null references public.orgs (id) on delete cascade,
    email text not null,            -- lower case
    invited_by uuid,
    created_at timestamptz not null default now()
);
create index org_invite_log_inviter on public.org_invite_log (invited_by, created_at);
create index org_invite_log_org on public.org_invite_log (org_id, created_at);
create index org_invite_log_address on public.org_invite_log (org_id, email, created_at);
alter table public.org_invite_log enable row level security;
revoke all on public.org_invite_log from anon, authenticated;

create table public.org_invite_declines (
    org_id uuid not null references public.orgs (id) on delete cascade,
    email text not null,            -- lower case
    declined_at timestamptz not null default now(),
    primary key (org_id, email)
);
alter table public.org_invite_declines enable row level security;
revoke all on public.org_invite_declines from anon, authenticated;

alter table public.org_invites add column first_invited_at timestamptz;
insert into public.org_invite_log (org_id, email, invited_by, created_at)
select org_id, lower(email), invited_by, created_at from public.org_invites;
update public.org_invites set first_invited_at = created_at;

-- Making an invitation ------------------------------------------------------------------------

-- After date_invite (triggers of one kind run in name order), so the dates are the database's.
create function public.limit_invite() returns trigger
    language plpgsql security definer set search_path = public as $$
declare
    address text := lower(new.email);
    per_hour integer;
    decline_days integer;
begin
    select s.invites_per_hour, s.declined_invite_days into per_hour, decline_days from public.backend_settings s;
    per_hour := coalesce(per_hour, 20);
    decline_days := coalesce(decline_days, 7);
    -- Two invitations at once by one account, or into one organisation, are counted one after
    -- the other.
    perform pg_advisory_xact_lock(hashtextextended('org_invite:' || coalesce(new.invited_by::text, ''), 0));
    perform pg_advisory_xact_lock(hashtextextended('org_invite:' || new.org_id::text, 0));
    if exists (select 1 from public.org_invite_declines d
               where d.org_id = new.org_id and d.email = address
                 and d.declined_at > now() - make_interval(days => decline_days)) then
        raise exception 'invite_declined' using errcode = '42501',
            hint = 'This address turned down an invitation to the organisation a short while ago.';
    end if;
    if (select count(*) from public.org_invite_log l
        where l.invited_by = new.invited_by and l.created_at > now() - interval '1 hour') >= per_hour
       or (select count(*) from public.org_invite_log l
           where l.org_id = new.org_id and l.created_at > now() - interval '1 hour') >= per_hour then
        raise exception 'invite_limit' using errcode = '54000',
            hint = format('At most %s invitations can be sent in an hour.', per_hour);
    end if;
    new.first_invited_at := coalesce((select min(l.created_at) from public.org_invite_log l
                                      where l.org_id = new.org_id and l.email = address),
                                     new.created_at);
    insert into public.org_invite_log (org_id, email, invited_by, created_at)
    values (new.org_id, address, new.invited_by, new.created_at);
    return new;
end
$$;
create trigger limit_invite before insert on public.org_invites
    for each row execute function public.limit_invite();
comment on function public.limit_invite() is
    'No second step: a trigger behind the invitation insert rule, which asks for the step itself.';

-- Who may take an invitation ------------------------------------------------------------------

-- True unless the session is a single sign-on whose provider is not registered for the
-- caller's address's domain.
create function public.address_vouched_by_sign_in() returns boolean
    language plpgsql stable security definer set search_path = public as $$
declare
    provider text;
    registered boolean := false;
begin
    select a ->> 'provider' into provider
    from jsonb_array_elements(case when jsonb_typeof(auth.jwt() -> 'amr') = 'array'
                                   then auth.jwt() -> 'amr' else '[]'::jsonb end) a
    where jsonb_typeof(a) = 'object' and a ->> 'method' like 'sso%'
    limit 1;
    if provider is null then
        return true;
    end if;
    if to_regclass('auth.sso_domains') is not null then
        execute 'select exists (select 1 from auth.sso_domains where lower(domain) = $1 and sso_provider_id::text = $2)'
            into registered using lower(split_part(coalesce(auth.email(), ''), '@', 2)), provider;
    end if;
    return registered;
end
$$;
revoke execute on function public.address_vouched_by_sign_in() from public, anon, authenticated;
comment on function public.address_vouched_by_sign_in() is
    'No second step: only invites_open_to_caller calls it, for procedures that ask for the step.';

create or replace function public.invites_open_to_caller() returns setof public.org_invites
    language sql stable security definer set search_path = public as $$
    select i.* from public.org_invites i
    join auth.users u on u.id = auth.uid()
    where u.email_confirmed_at is not null
      and lower(i.email) = lower(u.email)
      and i.expires_at > now()
      and (u.created_at < coalesce(i.first_invited_at, i.created_at)
           or coalesce((select s.email_confirmation from public.backend_settings s), false)
           or exists (select 1 from public.made_accounts m
                      where m.user_id = u.id and m.org_id = i.org_id and m.made_by = i.invited_by
                        and m.marked_at < i.created_at))
      and exists (select 1 from public.org_members a
                  where a.org_id = i.org_id and a.user_id = i.invited_by and not a.suspended
                    and a.role in ('owner', 'admin'))
      and public.address_vouched_by_sign_in()
$$;

-- accept_invite: as before, but the invitation must still be there when it is removed: one
-- withdrawn at the same moment is not taken.
create or replace function public.accept_invite(p_invite uuid) returns void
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
    delete from public.org_invites where id = invite.id returning * into invite;
    if not found then
        raise exception 'invite_not_found' using errcode = '42501',
            hint = 'The invitation has expired or was withdrawn.';
    end if;
    insert into public.org_members (org_id, user_id, role, added_by, chosen_at)
    values (invite.org_id, auth.uid(), invite.role, invite.invited_by, now())
    on conflict (org_id, user_id) do nothing;
end
$$;

-- decline_invite: as before, and the organisation does not invite the address again for a while.
create or replace function public.decline_invite(p_invite uuid) returns void
    language plpgsql security definer set search_path = public as $$
declare
    invite public.org_invites;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    delete from public.org_invites
    where id = p_invite and id in (select id from public.invites_open_to_caller())
    returning * into invite;
    if not found then
        raise exception 'invite_not_found' using errcode = '42501',
            hint = 'The invitation has expired or was withdrawn.';
    end if;
    insert into public.org_invite_declines (org_id, email) values (invite.org_id, lower(invite.email))
    on conflict (org_id, email) do update set declined_at = now();
end
$$;

-- An administrator's invitations go with their right to make them.
create function public.withdraw_former_admins_invites() returns trigger
    language plpgsql security definer set search_path = public as $$
begin
    if old.role in ('owner', 'admin') and not old.suspended
       and (tg_op = 'DELETE' or new.role not in ('owner', 'admin') or new.suspended) then
        delete from public.org_invites where org_id = old.org_id and invited_by = old.user_id;
    end if;
    return null;
end
$$;
create trigger withdraw_former_admins_invites after update or delete on public.org_members
    for each row execute function public.withdraw_former_admins_invites();
comment on function public.withdraw_former_admins_invites() is
    'No second step: a trigger behind rules and procedures that ask for the step themselves.';

-- The last owner, under concurrency ------------------------------------------------------------

-- As before, but the organisation's row is locked before its owners are counted: two owners
-- leaving, demoting or suspending each other at once are taken one after the other, and the
-- second counts the owners the first left.
create or replace function public.keep_an_owner() returns trigger
    language plpgsql security definer set search_path = public as $$
begin
    if old.role = 'owner' and (tg_op = 'DELETE' or new.role <> 'owner' or new.suspended) then
        perform 1 from public.orgs where id = old.org_id for update;
        if exists (select 1 from public.orgs where id = old.org_id)
           and exists (select 1 from auth.users where id = old.user_id)
           and not exists (select 1 from public.org_members
                           where org_id = old.org_id and user_id <> old.user_id and role = 'owner' and not suspended) then
            raise exception 'last_owner' using errcode = '42501',
                hint = 'Make another member an owner first.';
        end if;
    end if;
    return case when tg_op = 'DELETE' then old else new end;
end
$$;

revoke execute on function public.limit_invite(), public.withdraw_former_admins_invites()
    from public, anon, authenticated;
