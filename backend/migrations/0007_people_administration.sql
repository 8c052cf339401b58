-- The administration rules of an organisation's people, replacing the first ones of
-- 0001_people.sql:
-- - only an organisation's owners and admins add, change or remove its members, custom roles,
--   invitations, groups and group memberships;
-- - only an owner gives the role "owner", directly or through a custom role based on it, and
--   only an owner changes or removes an owner's membership or an owner-based custom role;
-- - a member's custom role is one of the same organisation's;
-- - "added_by" and "invited_by" name the caller;
-- - nobody changes their own role or suspension;
-- - invitations are read by owners and admins only (accept_invites reads its own).
-- A refused change reaches the client as no row changed (update, delete) or SQL state 42501
-- (insert). The row changes the application watches are published for its live updates.

create or replace function public.is_org_owner(p_org uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select public.second_step_passed()
       and exists (select 1 from public.org_members
                   where org_id = p_org and user_id = auth.uid() and not suspended
                     and role = 'owner')
$$;
revoke execute on function public.is_org_owner(uuid) from public, anon;
grant execute on function public.is_org_owner(uuid) to authenticated;

-- Whether the caller may give this role (and custom role) in the organisation. Security
-- definer so that the custom role is found whatever the caller may read.
create or replace function public.may_give_role(p_org uuid, p_role text, p_custom uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select public.is_org_admin(p_org)
       and (p_role <> 'owner' or public.is_org_owner(p_org))
       and (p_custom is null or exists (
               select 1 from public.org_roles r
               where r.id = p_custom and r.org_id = p_org
                 and (r.base <> 'owner' or public.is_org_owner(p_org))))
$$;
revoke execute on function public.may_give_role(uuid, text, uuid) from public, anon;
grant execute on function public.may_give_role(uuid, text, uuid) to authenticated;

-- A membership keeps its organisation, person, adder and start; only the role, custom role
-- and suspension change.
create function public.keep_member_identity() returns trigger
    language plpgsql as $$
begin
    new.org_id := old.org_id;
    new.user_id := old.user_id;
    new.added_by := old.added_by;
    new.created_at := old.created_at;
    return new;
end
$$;
create trigger keep_member_identity before update on public.org_members
    for each row execute function public.keep_member_identity();

create function public.keep_role_org() returns trigger
    language plpgsql as $$
begin
    new.org_id := old.org_id;
    return new;
end
$$;
create trigger keep_role_org before update on public.org_roles
    for each row execute function public.keep_role_org();
create trigger keep_group_org before update on public.groups
    for each row execute function public.keep_role_org();

drop policy org_members_add on public.org_members;
drop policy org_members_change on public.org_members;
drop policy org_members_remove on public.org_members;

create policy org_members_add on public.org_members for insert to authenticated
    with check (public.may_give_role(org_id, role, custom_role_id) and added_by = auth.uid());
create policy org_members_change on public.org_members for update to authenticated
    using (public.is_org_admin(org_id) and user_id <> auth.uid()
           and (role <> 'owner' or public.is_org_owner(org_id)))
    with check (public.may_give_role(org_id, role, custom_role_id) and user_id <> auth.uid());
create policy org_members_remove on public.org_members for delete to authenticated
    using (public.is_org_admin(org_id) and (role <> 'owner' or public.is_org_owner(org_id)));

drop policy org_roles_write on public.org_roles;
create policy org_roles_add on public.org_roles for insert to authenticated
    with check (public.is_org_admin(org_id) and (base <> 'owner' or public.is_org_owner(org_id)));
create policy org_roles_change on public.org_roles for update to authenticated
    using (public.is_org_admin(org_id) and (base <> 'owner' or public.is_org_owner(org_id)))
    with check (public.is_org_admin(org_id) and (base <> 'owner' or public.is_org_owner(org_id)));
create policy org_roles_remove on public.org_roles for delete to authenticated
    using (public.is_org_admin(org_id) and (base <> 'owner' or public.is_org_owner(org_id)));

drop policy org_invites_read on public.org_invites;
drop policy org_invites_write on public.org_invites;
create policy org_invites_read on public.org_invites for select to authenticated
    using (public.is_org_admin(org_id));
create policy org_invites_write on public.org_invites for insert to authenticated
    with check (public.is_org_admin(org_id) and invited_by = auth.uid());

-- Live updates of the people screens.
alter publication supabase_realtime add table public.org_members, public.org_roles, public.groups,
    public.group_members;
