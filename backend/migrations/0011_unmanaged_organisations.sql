-- An organisation whose administrators have set no policy at all does not manage its members'
-- computers: team_policy_get answers its members with the status "none" and no document, and
-- the application leaves them unmanaged, AI tools working as they do outside an organisation.
-- "Nothing set" means nothing the document would carry beyond its defaults: no settings row,
-- no grant, no administrator signing key (wipes need them pinned), and no member in a role
-- narrower than administrator (their rights hold only under a document). Once any of these
-- exists every member gets the document as before, an "ai" object without rules included,
-- which denies AI tools until an administrator allows them.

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
    if not exists (select 1 from public.team_settings where org_id = p_org)
       and not exists (select 1 from public.team_grants where org_id = p_org)
       and not exists (select 1 from public.team_admin_sign_keys where org_id = p_org and revoked_at is null)
       and not exists (select 1 from public.org_members where org_id = p_org and role not in ('owner', 'admin')) then
        return json_build_object('status', 'none', 'serverTime', server_time);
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
